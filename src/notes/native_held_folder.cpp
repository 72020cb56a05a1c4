#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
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
                   std::shared_ptr<NativeFiles> files)
      : parent_(std::move(parent)),
        folder_(std::make_shared<const Descriptor>(std::move(folder))),
        name_(std::move(name)),
        path_(std::move(path)),
        identity_(identity),
        watched_(std::move(watched)),
        watchedIdentity_(watchedIdentity),
        root_(std::move(root)),
        files_(std::move(files)) {}

  bool inPlace() const override {
    auto now =
        parent_ ? files::versionOfEntry(parent_->get(), name_) : files::versionOfEntry(AT_FDCWD, path_);
    return now && now->sameFile(identity_) &&
           (watched_.empty() || files::versionOfEntry(folder_->get(), watched_) == watchedIdentity_);
  }

  Read read(const std::string& path, std::string& text, bool settled) const {
    auto [folders, name] = splitNotePath(path);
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
      return files_->readBytesAt(directory, name, at + "/" + name, bytes, settled ? &seen : nullptr);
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

  bool watchFolders(const std::string& watched) override {
    watch_ = Watch();
    if (!isSafeSegment(watched) || !files_->changesToldAt(folder_->get())) return false;
    Descriptor events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!events) return false;
    // This very directory, through its descriptor: the path may lead elsewhere by now.
    const int self =
        ::inotify_add_watch(events.get(), throughDescriptor("").c_str(), kEntryChanges | IN_ONLYDIR);
    if (self < 0) return false;
    watch_.events = std::move(events);
    watch_.self = self;
    watch_.watched = watched;
    // What cannot be listed cannot be watched.
    const auto children = files_->listAt(folder_->get(), path_);
    if (!children) {
      watch_ = Watch();
      return false;
    }
    for (const auto& child : *children) {
      if (child.kind == NativeFiles::Child::Kind::File) continue;
      if (!watchFolder(child.path.substr(path_.size() + 1))) {
        watch_ = Watch();
        return false;
      }
    }
    return true;
  }

  std::optional<std::vector<std::string>> changedFolders() override {
    if (!watch_.events) return std::nullopt;
    std::vector<std::string> changed;
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      const ssize_t got = ::read(watch_.events.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) return lostTrack();
      for (ssize_t offset = 0; offset < got;) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        const std::string name =
            event.len > 0 ? std::string(buffer + offset + sizeof event) : std::string();  // NUL-padded
        offset += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) return lostTrack();
        const bool gone = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0;
        if (event.wd == watch_.self) {
          if (gone) return lostTrack();
          if (name.empty()) continue;
          changed.push_back(name);
          // A folder that came is watched before it is looked at again, so that what comes to
          // it after that look is told.
          if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && (event.mask & IN_ISDIR) && !watchFolder(name))
            return lostTrack();
          continue;
        }
        if (const auto document = watch_.documents.find(event.wd); document != watch_.documents.end()) {
          for (const int in : document->second) {
            if (const auto folder = watch_.folders.find(in); folder != watch_.folders.end())
              changed.push_back(folder->second);
          }
          if (event.mask & IN_IGNORED) watch_.documents.erase(document);
        }
        const auto folder = watch_.folders.find(event.wd);
        if (folder == watch_.folders.end()) continue;
        if (gone || name == watch_.watched) changed.push_back(folder->second);
        // A document that came is watched itself too, before it is looked at again.
        if (name == watch_.watched && (event.mask & (IN_CREATE | IN_MOVED_TO)) &&
            !watchDocument(event.wd, folder->second))
          return lostTrack();
        if (event.mask & IN_IGNORED) watch_.folders.erase(folder);
      }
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

  // Entries of this folder coming, going or renamed, and it going; what happens to the watched
  // document in one of its folders, and that folder going.
  static constexpr std::uint32_t kEntryChanges =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  static constexpr std::uint32_t kDocumentChanges = kEntryChanges | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
  // The watched document itself: a write to it through another of its links (a hard link
  // elsewhere) is told to it alone, not to its folder; so is a link made to it.
  static constexpr std::uint32_t kDocumentItself = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

  // A name in this very directory, reached through its descriptor.
  std::string throughDescriptor(std::string_view name) const {
    std::string path = "/proc/self/fd/" + std::to_string(folder_->get());
    if (!name.empty()) {
      path += '/';
      path += name;
    }
    return path;
  }

  // Watches the folder `name` of this one; true also when it is gone or no folder (a link is
  // not followed), as then there is nothing in it to watch.
  bool watchFolder(const std::string& name) {
    if (!isSafeSegment(name)) return true;
    const int folder = ::inotify_add_watch(watch_.events.get(), throughDescriptor(name).c_str(),
                                           kDocumentChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (folder >= 0) {
      watch_.folders[folder] = name;
      return watchDocument(folder, name);
    }
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  }

  // Watches the watched document of the folder `name`, watched as `folder`; true also when
  // there is none (a link is not followed). Added to what a watch of the same file asks, as
  // the file may be watched already (another link to it, in another folder).
  bool watchDocument(int folder, const std::string& name) {
    const int document =
        ::inotify_add_watch(watch_.events.get(), throughDescriptor(name + "/" + watch_.watched).c_str(),
                            kDocumentItself | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (document < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    auto& folders = watch_.documents[document];
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    return true;
  }

  std::optional<std::vector<std::string>> lostTrack() {
    watch_ = Watch();
    return std::nullopt;
  }

  struct Watch {
    Descriptor events;
    int self = -1;
    std::string watched;
    std::unordered_map<int, std::string> folders;  // by watch descriptor: its name when watched
    // By watch descriptor of a watched document: those of the folders it was watched in.
    std::unordered_map<int, std::vector<int>> documents;
  };

  std::shared_ptr<const Descriptor> parent_;
  std::shared_ptr<const Descriptor> folder_;  // shared as the parent of the folders held through it
  std::string name_;
  std::string path_;
  FileVersion identity_;
  std::string watched_;
  std::optional<FileVersion> watchedIdentity_;
  std::shared_ptr<const NativeRoot> root_;
  std::shared_ptr<NativeFiles> files_;
  Watch watch_;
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
                                            std::nullopt, root_, files_);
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
