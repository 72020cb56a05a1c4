#include "notes/native_notes_location.h"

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
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/descriptor.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "fs/native_paths.h"
#include "notes/native_entry.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

using files::FileVersion;
using files::NativeFiles;
using files::NativeRoot;
using files::NativeWrites;
using files::ReadSeen;
using files::withoutTrailingSlashes;

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

NativeNotesLocation::NativeNotesLocation(std::optional<std::string> configuredRoot,
                                         std::shared_ptr<NativeFiles> files, std::chrono::nanoseconds settle,
                                         std::shared_ptr<files::PathChangeLog> eventsChanges)
    : defaultRoot_(homeDirectory() + "/Library/Application Support/Vostrelle/Notes"),
      configuredRoot_(std::move(configuredRoot)),
      root_(configuredRoot_ ? *configuredRoot_ : defaultRoot_),
      files_(std::move(files)),
      writes_(std::make_shared<NativeWrites>(root_, settle)),
      eventsChanges_(std::move(eventsChanges)) {}

std::shared_ptr<const NativeRoot> NativeNotesLocation::confinement() {
  // Resolving costs a system call per component: once the folder exists, only once a run.
  if (!confinement_ || !confinementFinal_) {
    confinementFinal_ = files_->isDirectory(root_);
    auto resolved = std::make_shared<NativeRoot>(root_, writes_);
    if (!confinement_ || confinement_->resolved() != resolved->resolved()) confinement_ = std::move(resolved);
  }
  return confinement_;
}

std::shared_ptr<NotesFolder> NativeNotesLocation::events(bool create) {
  std::string path = root_ + "/Events";
  // Only "Events" itself is made: a notes folder that is not there may be a drive not mounted
  // or a folder moved away, and one made in its place would read as every note deleted.
  if (create) files_->makeDirectory(path);
  // A link is followed to tell whether it leads to a directory.
  const Entry entry = entryAt(path);
  if (entry == Entry::Missing || entry == Entry::File || (entry == Entry::Link && !files_->isDirectory(path)))
    return nullptr;
  // Everything below is confined to the notes folder.
  auto root = confinement();
  // A real directory below the resolved root is inside it; a link there is resolved on use.
  return std::make_shared<NativeNotesFolder>(path, root, files_, entry == Entry::Directory, eventsChanges_);
}

namespace {

// Where the kernel encodes a handle of a file system that cannot open one again (Linux 6.5 on).
constexpr int kHandleOnlyToTell = 0x200;  // AT_HANDLE_FID

}  // namespace

FolderIdentity identityOf(int directory, const struct stat& st) {
  FolderIdentity identity{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::nullopt, {}};
  struct statx born {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0)
    identity.bornNanoseconds = static_cast<std::int64_t>(born.stx_btime.tv_sec) * 1'000'000'000 +
                               static_cast<std::int64_t>(born.stx_btime.tv_nsec);
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  auto* handle = new (buffer) struct file_handle;
  int mount = 0;
  for (const int flags : {AT_EMPTY_PATH, AT_EMPTY_PATH | kHandleOnlyToTell}) {
    handle->handle_bytes = MAX_HANDLE_SZ;
    if (::name_to_handle_at(directory, "", handle, &mount, flags) != 0) continue;
    const std::uint8_t* bytes = buffer + sizeof(struct file_handle);
    identity.handle =
        std::to_string(handle->handle_type) + ":" + toHex(ByteView(bytes, handle->handle_bytes));
    break;
  }
  return identity;
}

namespace {

// Whether the path leads to a folder whose entries can be listed and reached; links followed.
NotesLocation::Presence folderPresence(const std::string& path) {
  using State = NotesLocation::Presence::State;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    using Presence = NotesLocation::Presence;
    if (errno == ENOENT) return Presence::fault(State::Missing, path, "is missing");
    return Presence::fault(State::Unusable, path,
                           "cannot be reached (" + std::string(std::strerror(errno)) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return NotesLocation::Presence::fault(State::Unusable, path, "is not a folder");
  // Its first entries are read, as a listing would read them; a buffer of a page is room for
  // any one entry and keeps the read from taking in a folder of many events whole.
  const Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int error = directory ? 0 : errno;
  if (directory) {
    alignas(8) char entries[4096];
    if (::getdents64(directory.get(), entries, sizeof entries) < 0) error = errno;
  }
  if (error == 0 && ::access(path.c_str(), X_OK) != 0) error = errno;
  // Told of the folder read, whatever took its path since.
  struct stat held {};
  if (error == 0 && ::fstat(directory.get(), &held) != 0) error = errno;
  if (error != 0)
    return NotesLocation::Presence::fault(State::Unusable, path,
                                          "cannot be read (" + std::string(std::strerror(error)) + ")");
  return {State::Present, path, "", false, identityOf(directory.get(), held)};
}

}  // namespace

namespace {

// Folders nested deeper than this below "Events" (a folder mounted inside itself) are not
// walked: the walk then answers that it cannot tell.
constexpr int kWalkDepth = 32;

// Walks the directory open as `directory`, on the device `device`, for `NativeNotesLocation::
// watchable`: false at the first link, folder on a file system that does not tell changes, or
// folder that cannot be read.
bool walkWatchable(const NativeFiles& files, int directory, dev_t device, int depth) {
  if (depth > kWalkDepth) return false;
  DirectoryStream listing(Descriptor(::dup(directory)));
  if (!listing) return false;
  bool watchable = true;
  while (true) {
    const dirent* entry = listing.next();
    if (entry == nullptr) {
      watchable = errno == 0;  // else the listing broke off
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_LNK) {
      watchable = false;
      break;
    }
    // A plain file needs no look: the watch is told of it through any of its names.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: its going was told
      watchable = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      watchable = false;
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    Descriptor child(::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOENT) continue;
      watchable = false;
      break;
    }
    if ((st.st_dev != device && !files.changesToldAt(child.get())) ||
        !walkWatchable(files, child.get(), st.st_dev, depth + 1)) {
      watchable = false;
      break;
    }
  }
  return watchable;
}

}  // namespace

bool NativeNotesLocation::watchable() {
  const std::string path = root_ + "/Events";
  Descriptor events(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!events || ::fstat(events.get(), &st) != 0 || !files_->changesToldAt(events.get())) return false;
  return walkWatchable(*files_, events.get(), st.st_dev, 0);
}

bool NativeNotesLocation::watchableSince(const std::vector<std::string>& changed) {
  const std::string path = root_ + "/Events";
  Descriptor events(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat top {};
  if (!events || ::fstat(events.get(), &top) != 0) return false;
  // A link or a folder come from elsewhere below "Events" is among the changes the watch
  // names, so the paths named are all that can have changed what the walk found.
  for (const std::string& changedPath : changed) {
    struct stat st {};
    if (::fstatat(events.get(), changedPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // gone since: its going was named too
      return false;
    }
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    Descriptor child(
        ::openat(events.get(), changedPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return false;
    if ((st.st_dev != top.st_dev && !files_->changesToldAt(child.get())) ||
        !walkWatchable(*files_, child.get(), st.st_dev, 1)) {
      return false;
    }
  }
  return true;
}

bool NativeNotesLocation::syncWrites() {
  return writes_->makeDurable(*files_, root_);
}

std::shared_ptr<NotesFolder> NativeNotesLocation::makeEvents() {
  files_->makeDirectories(root_);
  return events(true);
}

NotesLocation::Presence NativeNotesLocation::presence() {
  confinementFinal_ = false;
  auto root = folderPresence(root_);
  if (root.state != Presence::State::Present) {
    root.notesFolder = true;
    return root;
  }
  const std::string path = root_ + "/Events";
  auto events = folderPresence(path);
  if (events.state != Presence::State::Present) return events;
  // A link to a folder elsewhere is never followed, so the tree would read as empty.
  if (entryAt(path) == Entry::Link && !confinement()->contains(path))
    return Presence::fault(Presence::State::Unusable, path, "leads outside the notes folder");
  return events;
}

}  // namespace vostrelle::notes
