/*
 * Confines paths to a root resolved once at construction, and hands writes, name syncs and
 * durability to the root's `NativeWrites` when it has them, else straight to `NativeFiles`.
 * Confinement compares path components with that resolved root: `contains` follows every link by
 * hand, `holds` resolves only the parent, and `directoryWithin` asks the kernel how an opened
 * directory is named.
 */
#include "fs/native_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/descriptor.h"

namespace vostrelle::files {

namespace fs = std::filesystem;

NativeRoot::NativeRoot(const std::string& root, std::shared_ptr<NativeWrites> writes)
    : writes_(std::move(writes)) {
  std::error_code error;
  // Where resolving fails, the root is kept as given in lexically normal form, which may still be
  // relative.
  resolved_ = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) resolved_ = fs::path(root).lexically_normal();
}

namespace {

bool within(const fs::path& path, const fs::path& root) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)pathAt;
  // Every root component must match, except that a root ending in a slash ends in an empty
  // component, which may stay unmatched. So root "/a/b/" holds "/a/b" and "/a/b/c" but not
  // "/a/bc".
  return rootEnd == root.end() || (std::next(rootEnd) == root.end() && rootEnd->empty());
}

}  // namespace

bool directoryWithin(const std::string& path, const fs::path& root) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Descriptor fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  // The kernel's name for the open descriptor has every link on the way already followed. readlink
  // does not end it with a NUL, so a length that fills the buffer may be cut short and is not
  // trusted.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  std::array<char, 4096> named{};
  const ssize_t length = ::readlink(self.c_str(), named.data(), named.size());
  fd.reset();
  if (length > 0 && static_cast<std::size_t>(length) < named.size() && named[0] == '/')
    return within(fs::path(std::string(named.data(), static_cast<std::size_t>(length))), root);
  // Without a usable name from /proc, the directory is resolved by path instead.
  std::error_code error;
  const fs::path resolved = fs::canonical(directory, error);
  return !error && within(resolved, root);
}

void NativeRoot::write(NativeFiles& files, const std::string& path, const std::string& text) const {
  if (writes_) return writes_->write(files, resolved_.string(), path, text);
  files.writeText(path, text);
}

bool NativeRoot::readyToName(NativeFiles& files) const {
  return !writes_ || writes_->readyToName(files, resolved_.string());
}

bool NativeRoot::named(NativeFiles& files, const std::string& path) const {
  if (writes_) return writes_->named(files, path);
  const auto slash = path.rfind('/');
  return files.syncFile(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool NativeRoot::makeDurable(NativeFiles& files) const {
  return !writes_ || writes_->makeDurable(files, resolved_.string());
}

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
  // A last part of "." or "..", or none as in a path ending in a slash, names a directory itself,
  // never an entry that may be removed.
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code error;
  fs::path directory = fs::weakly_canonical(entry.parent_path(), error);
  return !error && within(directory, resolved_);
}

}  // namespace vostrelle::files
