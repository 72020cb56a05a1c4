#include "notes/native_notes_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

namespace fs = std::filesystem;

std::shared_ptr<NativeFiles> NativeFiles::system() {
  static const std::shared_ptr<NativeFiles> files = std::make_shared<NativeFiles>();
  return files;
}

bool NativeFiles::exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool NativeFiles::isDirectory(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NativeFiles::isFile(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<NativeFiles::Child> NativeFiles::children(const std::string& path) const {
  std::vector<Child> out;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return {};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) out.clear();
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The type the listing gave for the entry itself (no system call); a link, or a type the
    // file system did not give, stays unknown and is looked at.
    Child::Kind kind = entry->d_type == DT_REG   ? Child::Kind::File
                       : entry->d_type == DT_DIR ? Child::Kind::Directory
                                                 : Child::Kind::Unknown;
    out.push_back({std::move(name), kind});
  }
  ::closedir(directory);
  std::sort(out.begin(), out.end(),
            [](const Child& a, const Child& b) { return NotesNameLess{}(a.path, b.path); });
  for (auto& child : out) child.path = path + "/" + child.path;
  return out;
}

void NativeFiles::makeDirectories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
}

void NativeFiles::writeText(const std::string& path, const std::string& text) {
  try {
    replaceFileAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const std::exception&) {
    // Silent by contract: callers read back.
  }
}

std::optional<std::string> NativeFiles::readBytes(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

void NativeFiles::removeAll(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

std::int64_t NativeFiles::modifiedMillis(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

namespace {

enum class Entry { Missing, File, Directory, Link };

// What is at the path itself, links not followed.
Entry entryAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::Missing;
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  return S_ISDIR(st.st_mode) ? Entry::Directory : Entry::File;
}

}  // namespace

NativeRoot::NativeRoot(const std::string& root) {
  std::error_code error;
  resolved_ = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) resolved_ = fs::path(root).lexically_normal();
}

namespace {

bool within(const fs::path& path, const fs::path& root) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)pathAt;
  return rootEnd == root.end() || (std::next(rootEnd) == root.end() && rootEnd->empty());
}

}  // namespace

bool NativeRoot::contains(const std::string& path) const {
  fs::path at(path);
  // A dangling link resolves no further than itself for weakly_canonical; follow it by hand.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(at, error);
    if (error || !within(resolved, resolved_)) return false;
    if (!fs::is_symlink(fs::symlink_status(resolved, error))) return true;
    fs::path target = fs::read_symlink(resolved, error);
    if (error) return false;
    at = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return false;
}

bool NativeRoot::holds(const std::string& path) const {
  fs::path entry(path);
  std::string name = entry.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code error;
  fs::path directory = fs::weakly_canonical(entry.parent_path(), error);
  return !error && within(directory, resolved_);
}

NativeNotesDocument::NativeNotesDocument(std::string path, std::shared_ptr<const NativeRoot> root,
                                         std::shared_ptr<NativeFiles> files, bool parentInside)
    : path_(std::move(path)), root_(std::move(root)), files_(std::move(files)), parentInside_(parentInside) {}

bool NativeNotesDocument::inside() const {
  if (parentInside_) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return true;
  }
  return root_->contains(path_);
}

std::int64_t NativeNotesDocument::modifiedAtEpochMillis() const {
  return inside() ? files_->modifiedMillis(path_) : 0;
}

std::string NativeNotesDocument::name() const {
  auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void NativeNotesDocument::remove() {
  if (root_->holds(path_)) files_->removeAll(path_);
}

std::optional<std::string> NativeNotesDocument::readExact() const {
  Entry entry = entryAt(path_);
  bool readable = entry == Entry::File
                      ? (parentInside_ || root_->contains(path_))
                      : entry == Entry::Link && files_->isFile(path_) && root_->contains(path_);
  if (!readable) return std::nullopt;
  auto bytes = files_->readBytes(path_);
  if (!bytes || !isWellFormedUtf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> NativeNotesDocument::stamp() const {
  std::string out;
  std::string path = path_;
  for (int level = 0; level < 3; ++level) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ";";
    if (level == 0) {
      // Any write or rename of the file itself moves its change time.
      out += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec) + ";";
    }
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    path.resize(slash);
  }
  return out;
}

std::string NativeNotesDocument::read() const {
  return readExact().value_or("");
}

void NativeNotesDocument::write(const std::string& text) {
  auto slash = path_.rfind('/');
  std::string directory = slash == std::string::npos ? path_ : path_.substr(0, slash);
  if (!root_->contains(directory)) return;
  files_->makeDirectories(directory);
  // Checked again once the directories exist, and on the file itself: a link there to
  // elsewhere is never written through.
  if (!inside()) return;
  files_->writeText(path_, text);
}

NativeNotesFolder::NativeNotesFolder(std::string path, std::shared_ptr<NativeFiles> files)
    : path_(std::move(path)), root_(std::make_shared<NativeRoot>(path_)), files_(std::move(files)) {}

NativeNotesFolder::NativeNotesFolder(std::string path, std::shared_ptr<const NativeRoot> root,
                                     std::shared_ptr<NativeFiles> files, bool inside)
    : path_(std::move(path)), root_(std::move(root)), files_(std::move(files)) {
  // A child reached from a folder inside the root, and not a link, is inside too.
  if (inside) inside_ = true;
}

bool NativeNotesFolder::usable(const std::string& path) const {
  if (path == path_) {
    if (!inside_) inside_ = root_->contains(path_);
    return *inside_;
  }
  // A child that is not a link lies wherever its folder does; only links need resolving.
  if (!usable(path_)) return false;
  return entryAt(path) != Entry::Link || root_->contains(path);
}

std::string NativeNotesFolder::name() const {
  std::string trimmed = path_;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void NativeNotesFolder::remove() {
  std::string trimmed = path_;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (root_->holds(trimmed)) files_->removeAll(trimmed);
}

std::shared_ptr<NotesDocument> NativeNotesFolder::document(const std::string& name) const {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (!holds(path, false)) return nullptr;
  return std::make_shared<NativeNotesDocument>(path, root_, files_, true);
}

bool NativeNotesFolder::holds(const std::string& path, bool directory) const {
  if (!usable(path_)) return false;
  switch (entryAt(path)) {
    case Entry::File:
      return !directory;
    case Entry::Directory:
      return directory;
    case Entry::Link:
      return (directory ? files_->isDirectory(path) : files_->isFile(path)) && root_->contains(path);
    case Entry::Missing:
      return false;
  }
  return false;
}

template <typename Node>
std::vector<std::shared_ptr<typename Node::Interface>> NativeNotesFolder::listed(bool directories) const {
  std::vector<std::shared_ptr<typename Node::Interface>> out;
  if (!usable(path_)) return out;
  for (auto& [path, kind] : files_->children(path_)) {
    bool held = kind == NativeFiles::Child::Kind::Unknown
                    ? holds(path, directories)
                    : (kind == NativeFiles::Child::Kind::Directory) == directories;
    if (held) out.push_back(std::make_shared<Node>(path, root_, files_, true));
  }
  return out;
}

std::vector<std::shared_ptr<NotesDocument>> NativeNotesFolder::documents() const {
  return listed<NativeNotesDocument>(false);
}

std::shared_ptr<NotesFolder> NativeNotesFolder::folder(const std::string& name) const {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (!holds(path, true)) return nullptr;
  return std::make_shared<NativeNotesFolder>(path, root_, files_, true);
}

std::vector<std::shared_ptr<NotesFolder>> NativeNotesFolder::folders() const {
  return listed<NativeNotesFolder>(true);
}

std::shared_ptr<NotesDocument> NativeNotesFolder::makeDocument(const std::string& name) {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (!files_->exists(path) && usable(path_)) {
    files_->makeDirectories(path_);
    if (usable(path)) files_->writeText(path, "");
  }
  return document(name);
}

std::shared_ptr<NotesFolder> NativeNotesFolder::makeFolder(const std::string& name) {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (usable(path)) files_->makeDirectories(path);
  return folder(name);
}

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

NativeNotesLocation::NativeNotesLocation(std::optional<std::string> configuredRoot,
                                         std::shared_ptr<NativeFiles> files)
    : defaultRoot_(homeDirectory() + "/Library/Application Support/Vostrelle/Notes"),
      configuredRoot_(std::move(configuredRoot)),
      root_(configuredRoot_ ? *configuredRoot_ : defaultRoot_),
      files_(std::move(files)) {}

std::shared_ptr<const NativeRoot> NativeNotesLocation::confinement() {
  // Resolved once the folder exists, then kept: resolving costs a system call per component.
  if (!confinement_ || !confinementFinal_) {
    confinementFinal_ = files_->isDirectory(root_);
    confinement_ = std::make_shared<NativeRoot>(root_);
  }
  return confinement_;
}

std::shared_ptr<NotesFolder> NativeNotesLocation::events(bool create) {
  std::string path = root_ + "/Events";
  if (create) files_->makeDirectories(path);
  if (!files_->isDirectory(path)) return nullptr;
  // Everything below is confined to the notes folder.
  auto root = confinement();
  // A real directory below the resolved root is inside it; a link there is resolved on use.
  return std::make_shared<NativeNotesFolder>(path, root, files_, entryAt(path) == Entry::Directory);
}

}  // namespace vostrelle::notes
