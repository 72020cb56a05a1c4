#include "notes/notes_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "notes/notes_layout.h"

namespace vostrelle::notes::testing {

namespace fs = std::filesystem;

std::string kindName(TreeKind kind) {
  return kind == TreeKind::Memory ? "Memory" : "Disk";
}

TestTree::TestTree(TreeKind kind, std::shared_ptr<NativeFiles> files) : kind_(kind) {
  if (kind == TreeKind::Disk) {
    scratch_ = std::make_unique<test::ScratchDirectory>();
    fs::create_directories(rootPath());
    fs::create_directories(outsidePath());
    location_ = std::make_shared<NativeNotesLocation>(rootPath(), std::move(files));
  } else {
    blob_ = std::make_shared<InMemoryBlob>();
    int tick = 0;
    tree_ = std::make_unique<PersistedNotesTree>(blob_, [tick]() mutable { return std::int64_t{++tick}; });
    location_ = tree_->location();
  }
}

std::string TestTree::rootPath() const {
  return scratch_ ? *scratch_ / "notes" : "";
}
std::string TestTree::outsidePath() const {
  return scratch_ ? *scratch_ / "outside" : "";
}

void TestTree::put(const std::string& path, const std::string& text) {
  if (kind_ == TreeKind::Disk) {
    fs::path full = rootPath() + "/" + path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return;
  }
  auto [parts, name] = splitNotePath(path);
  makeFolderAt(tree_->root(), parts)->makeDocument(name)->write(text);
}

void TestTree::makeFolder(const std::string& path) {
  if (kind_ == TreeKind::Disk) {
    fs::create_directories(rootPath() + "/" + path);
  } else {
    makeFolderAt(tree_->root(), splitPath(path));
  }
}

std::optional<std::string> TestTree::get(const std::string& path) const {
  auto all = files();
  auto it = all.find(path);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::map<std::string, std::string> TestTree::files() const {
  std::map<std::string, std::string> out;
  if (kind_ == TreeKind::Disk) {
    fs::path root = rootPath();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      out[fs::relative(it->path(), root).string()] = contents(it->path());
    }
    return out;
  }
  for (const auto& [path, document] : documentsBelow(*tree_->root(), "")) out[path] = document->read();
  return out;
}

std::map<std::string, std::string> TestTree::everything() const {
  if (kind_ == TreeKind::Memory) return files();
  std::map<std::string, std::string> out;
  fs::path root = scratch_->path();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string key = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[key] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[key + "/"] = "";
    } else {
      out[key] = contents(it->path());
    }
  }
  return out;
}

}  // namespace vostrelle::notes::testing
