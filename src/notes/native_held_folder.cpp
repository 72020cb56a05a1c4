#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/descriptor.h"
#include "base/utf8.h"
#include "fs/native_paths.h"
#include "fs/path_change_log.h"
#include "notes/native_notes_folder.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

using files::FileVersion;
using files::NativeFiles;
using files::NativeRoot;
using files::NativeWrites;
using files::ReadSeen;
using files::withoutTrailingSlashes;

namespace {

class NativeHeldFolder final : public HeldNotesFolder {
 public:
  // `parent`: the directory above, in which `inPlace` looks the folder up by its name; none:
  // `inPlace` looks it up by its path. `watched` empty: no document watched.
  NativeHeldFolder(std::shared_ptr<const Descriptor> parent, Descriptor folder, std::string name,
                   std::string path, FileVersion identity, std::string watched,
                   std::optional<FileVersion> watchedIdentity, std::shared_ptr<const NativeRoot> root,
                   std::shared_ptr<NativeFiles> files,
                   std::shared_ptr<files::PathChangeLog> changes = nullptr)
      : parent_(std::move(parent)),
        folder_(std::make_shared<const Descriptor>(std::move(folder))),
        name_(std::move(name)),
        path_(std::move(path)),
        identity_(identity),
        watched_(std::move(watched)),
        watchedIdentity_(watchedIdentity),
        root_(std::move(root)),
        files_(std::move(files)),
        changes_(std::move(changes)) {}

  bool inPlace() const override {
    auto now =
        parent_ ? files::versionOfEntry(parent_->get(), name_) : files::versionOfEntry(AT_FDCWD, path_);
    return now && now->sameFile(identity_) &&
           (watched_.empty() || files::versionOfEntry(folder_->get(), watched_) == watchedIdentity_);
  }

  Read read(const std::string& path, std::string& text, bool settled) const {
    const NotePath split = splitNotePath(path);
    const auto& folders = split.folders;
    const std::string& name = split.name;
    Descriptor below;
    int directory = folder_->get();
    std::string at = path_;
    for (const auto& part : folders) {
      if (!isSafeSegment(part)) return Read::Other;
      Descriptor next(::openat(directory, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return errno == ENOENT ? Read::Missing : Read::Other;
      below = std::move(next);
      directory = below.get();
      at += "/" + part;
    }
    if (!isSafeSegment(name)) return Read::Other;
    const auto once = [&](std::string& bytes, ReadSeen& seen) {
      // A note too large to read is read by path, where that is told.
      seen.lookForSaves = settled;
      seen.mostBytes = NotesLayout::kMostNoteBytes;
      return files_->readBytesAt(directory, name, at + "/" + name, bytes, &seen);
    };
    auto* writes = root_->writes();
    ReadSeen unused;
    switch (settled
                ? NativeFiles::readSettled(
                      once, text, writes ? writes->settleTime() : std::chrono::nanoseconds(0),
                      [writes](const FileVersion& seen) { return writes && writes->isOurs(seen); }, nullptr)
                : once(text, unused)) {
      case NativeFiles::ReadAt::Read:
        return isWellFormedUtf8(text) ? Read::Text : Read::Other;
      case NativeFiles::ReadAt::Missing:
        return Read::Missing;
      case NativeFiles::ReadAt::Saving:
        return Read::Saving;
      case NativeFiles::ReadAt::Other:
        break;
    }
    return Read::Other;
  }

  Read read(const std::string& path, std::string& text) const override { return read(path, text, false); }
  Read readSettled(const std::string& path, std::string& text) const override {
    return read(path, text, true);
  }

  Hold holdFolder(const std::string& name, const std::string& watched,
                  std::shared_ptr<HeldNotesFolder>& held) const override {
    // An unsafe name names nothing, as for `NotesFolder::folder`.
    if (!isSafeSegment(name)) return Hold::Missing;
    if (!isSafeSegment(watched)) return Hold::Other;
    // Links are not followed (they go by path); a directory reached by one name from this
    // one lies where this one does.
    Descriptor folder(
        ::openat(folder_->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? Hold::Missing : Hold::Other;
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return Hold::Other;
    auto watchedIdentity = files::versionOfEntry(folder.get(), watched);
    held = std::make_shared<NativeHeldFolder>(folder_, std::move(folder), name, path_ + "/" + name,
                                              files::versionOf(st), watched, watchedIdentity, root_, files_);
    return Hold::Held;
  }

  std::shared_ptr<NotesFolder> handle() const override {
    return std::make_shared<NativeNotesFolder>(path_, root_, files_, true);
  }

  void list(std::vector<std::shared_ptr<NotesDocument>>& documents,
            std::vector<std::shared_ptr<NotesFolder>>& folders) const override {
    NativeNotesFolder(path_, root_, files_, true).listThrough(folder_->get(), documents, folders);
  }

  std::optional<std::string> stamp() const override {
    if (watched_.empty() || !watchedIdentity_) return std::nullopt;
    const auto bytes = watchedIdentity_->bytes();
    return std::string(bytes.data(), bytes.size());
  }

  std::optional<bool> holds(const std::string& name) const override {
    if (!isSafeSegment(name)) return std::nullopt;
    struct stat st {};
    if (::fstatat(folder_->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::nullopt;
  }

  bool scanFolders(const std::string& watched,
                   const std::function<bool(const ScannedFolder&)>& visit) const override {
    if (!isSafeSegment(watched)) return false;
    // As `NativeNotesFolder::folders` of the handle lists them, from this very directory.
    const auto children = files_->listAt(folder_->get(), path_);
    if (!children) return false;
    std::string at;
    for (const auto& child : *children) {
      if (child.kind == NativeFiles::Child::Kind::File) continue;
      const std::string_view name = std::string_view(child.path).substr(path_.size() + 1);
      bool more = true;
      scanEntry(name, child.kind == NativeFiles::Child::Kind::Unknown, watched, at,
                [&](const ScannedFolder& scanned) { more = visit(scanned); });
      if (!more) return true;
    }
    return true;
  }

  bool scanFolder(const std::string& name, const std::string& watched,
                  const std::function<void(const ScannedFolder&)>& visit) const override {
    if (!isSafeSegment(watched) || !isSafeSegment(name)) return false;
    std::string at;
    return scanEntry(name, true, watched, at, visit);
  }

  // Follows the watch of this folder's path that the location was given, through a branch of
  // its change log of our own. The watch is on the folder the path led to when it was set up,
  // and stays on it until it is set up again, which a take tells; a take that finds the path
  // leading elsewhere than that folder is not whole. So where this folder is at the path just
  // before and just after a whole take, the watch is on this very folder, and later takes need
  // not look where the path leads.
  bool watchFolders(const std::string& watched) override {
    follow_ = nullptr;
    if (!changes_ || !isSafeSegment(watched) || !files_->changesToldAt(folder_->get())) return false;
    const auto atPath = [this] {
      const auto now = files::versionOfEntry(AT_FDCWD, path_);
      return now && now->sameFile(identity_);
    };
    if (!atPath()) return false;
    auto follow = changes_->branch();
    if (!follow->take().whole() || !atPath()) return false;
    follow_ = std::move(follow);
    return true;
  }

  // Every change below a folder of this one names the folder: its claim file is among them,
  // and a look again at a folder costs one stamp.
  std::optional<std::vector<std::string>> changedFolders() override {
    if (!follow_) return std::nullopt;
    const auto taken = follow_->takeOfHeldFolder();
    if (!taken.whole()) return lostTrack();
    const std::string below = path_ + "/";
    std::vector<std::string> changed;
    changed.reserve(taken.paths.size());
    for (const auto& path : taken.paths) {
      // This folder itself, or what the watch should not give: look at everything again.
      if (!path.starts_with(below) || path.size() == below.size()) return lostTrack();
      const auto slash = path.find('/', below.size());
      changed.push_back(path.substr(below.size(), slash == std::string::npos ? slash : slash - below.size()));
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
  }

 private:
  // An entry of this folder as `scanFolders` visits it; false when it is no folder nor link.
  // `look`: the listing did not tell its type. `at`: room for a relative path.
  bool scanEntry(std::string_view name, bool look, const std::string& watched, std::string& at,
                 const std::function<void(const ScannedFolder&)>& visit) const {
    const int directory = folder_->get();
    at.assign(name);
    if (look) {
      // The entry itself, as the handle's listing looks at it: a link goes by its path.
      struct stat st {};
      if (::fstatat(directory, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISLNK(st.st_mode)) {
        visit({name, true, std::nullopt});
        return true;
      }
      if (!S_ISDIR(st.st_mode)) return false;
    }
    // `NativeNotesFolder::stamp` of the folder's document, by its two names from here.
    at += '/';
    at += watched;
    struct stat st {};
    std::optional<std::string_view> stamp;
    FileVersion::Bytes key;
    if (::fstatat(directory, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      key = files::versionOf(st).bytes();
      stamp = std::string_view(key.data(), key.size());
    } else if (errno == ENOENT) {
      stamp = std::string_view();
    }
    visit({name, false, stamp});
    return true;
  }

  std::optional<std::vector<std::string>> lostTrack() {
    follow_ = nullptr;
    return std::nullopt;
  }

  std::shared_ptr<const Descriptor> parent_;
  std::shared_ptr<const Descriptor> folder_;  // shared as the parent of the folders held through it
  std::string name_;
  std::string path_;
  FileVersion identity_;
  std::string watched_;
  std::optional<FileVersion> watchedIdentity_;
  std::shared_ptr<const NativeRoot> root_;
  std::shared_ptr<NativeFiles> files_;
  // The watch of this folder's path, for a held "Events" folder; null for others.
  std::shared_ptr<files::PathChangeLog> changes_;
  // Its branch `changedFolders` takes, while following it.
  std::shared_ptr<files::PathChangeLog> follow_;
};

}  // namespace

std::shared_ptr<HeldNotesFolder> NativeNotesFolder::hold(const std::string& watched) const {
  if (!isSafeSegment(watched) || !usable(path_)) return nullptr;
  auto slash = path_.rfind('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  std::string name = path_.substr(slash + 1);
  if (!isSafeSegment(name)) return nullptr;
  Descriptor parent(::open(path_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return nullptr;
  Descriptor folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return nullptr;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return nullptr;
  auto identity = files::versionOf(st);
  // The directory opened must be the entry this folder's path names, which lies in the root.
  struct stat byPath {};
  if (::lstat(path_.c_str(), &byPath) != 0 || !files::versionOf(byPath).sameFile(identity)) return nullptr;
  auto watchedIdentity = files::versionOfEntry(folder.get(), watched);
  return std::make_shared<NativeHeldFolder>(std::make_shared<const Descriptor>(std::move(parent)),
                                            std::move(folder), std::move(name), path_, identity, watched,
                                            watchedIdentity, root_, files_);
}

std::shared_ptr<HeldNotesFolder> NativeNotesFolder::holdAtPath() const {
  if (!usable(path_)) return nullptr;
  Descriptor folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return nullptr;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return nullptr;
  auto identity = files::versionOf(st);
  // The directory opened must still be the entry at the path, which lies in the root.
  auto byPath = files::versionOfEntry(AT_FDCWD, path_);
  if (!byPath || !byPath->sameFile(identity)) return nullptr;
  return std::make_shared<NativeHeldFolder>(nullptr, std::move(folder), name(), path_, identity, "",
                                            std::nullopt, root_, files_, changes_);
}

std::optional<std::string> NativeNotesFolder::stamp(const std::string& name) const {
  if (!isSafeSegment(name)) return std::nullopt;
  struct stat st {};
  if (::lstat((withoutTrailingSlashes(path_) + "/" + name).c_str(), &st) == 0) {
    const auto bytes = files::versionOf(st).bytes();
    return std::string(bytes.data(), bytes.size());
  }
  if (errno == ENOENT) return std::string();
  return std::nullopt;
}

}  // namespace vostrelle::notes
