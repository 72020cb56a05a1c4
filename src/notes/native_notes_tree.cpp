#include "notes/native_notes_tree.h"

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
#include "notes/notes_layout.h"

namespace vostrelle::notes {

using files::FileVersion;
using files::NativeFiles;
using files::NativeRoot;
using files::NativeWrites;
using files::ReadSeen;
using files::withoutTrailingSlashes;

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

NativeNotesDocument::NativeNotesDocument(std::string path, std::shared_ptr<const NativeRoot> root,
                                         std::shared_ptr<NativeFiles> files, bool parentInside, bool staged)
    : path_(std::move(path)),
      root_(std::move(root)),
      files_(std::move(files)),
      parentInside_(parentInside),
      staged_(staged) {}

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
  if (root_->holds(path_) && root_->settle(*files_)) files_->removeAll(path_);
}

bool NativeNotesDocument::readable() const {
  Entry entry = entryAt(path_);
  return entry == Entry::File ? (parentInside_ || root_->contains(path_))
                              : entry == Entry::Link && files_->isFile(path_) && root_->contains(path_);
}

std::optional<std::string> NativeNotesDocument::readExact() const {
  read_.reset();
  if (!readable()) return std::nullopt;
  ReadSeen seen;
  seen.lookForSaves = false;
  auto bytes = files_->readBytes(path_, &seen);
  if (!bytes || !isWellFormedUtf8(*bytes)) return std::nullopt;
  read_.emplace(*bytes, seen.version);
  return bytes;
}

std::optional<std::string> NativeNotesDocument::readSettled(bool& saving) const {
  saving = false;
  read_.reset();
  if (!readable()) return std::nullopt;
  auto* writes = root_->writes();
  std::string bytes;
  FileVersion version;
  const auto got = NativeFiles::readSettled(
      [&](std::string& into, ReadSeen& seen) {
        auto read = files_->readBytes(path_, &seen);
        if (!read) return NativeFiles::ReadAt::Other;
        into = std::move(*read);
        return NativeFiles::ReadAt::Read;
      },
      bytes, writes ? writes->settleTime() : std::chrono::nanoseconds(0),
      [writes](const FileVersion& seen) { return writes && writes->isOurs(seen); }, &version);
  saving = got == NativeFiles::ReadAt::Saving;
  if (got != NativeFiles::ReadAt::Read || !isWellFormedUtf8(bytes)) return std::nullopt;
  read_.emplace(bytes, version);
  return bytes;
}

std::optional<FileVersion> NativeNotesDocument::versionHolding(const std::string& current) const {
  if (!read_ || read_->first != current) readExact();
  if (!read_ || read_->first != current) return std::nullopt;
  return read_->second;
}

bool NativeNotesDocument::isWriteLeftover() const {
  return isAtomicWriteLeftover(AT_FDCWD, path_);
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
  // A link stays a link: the file it leads to is written.
  const auto at = entryAt(path_) == Entry::Link ? linkedFile() : std::optional(path_);
  if (at) root_->write(*files_, *at, text);
}

std::optional<std::string> NativeNotesDocument::linkedFile() const {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path_, error);
  if (error || !root_->contains(path_) || entryAt(resolved.string()) != Entry::File) return std::nullopt;
  return resolved.string();
}

bool NativeNotesDocument::writeOver(const std::string& text, const std::string& current) {
  auto* writes = root_->deferred();
  const auto syncs = writes ? writes->syncs() : NotesLocation::WriteSyncs::Each;
  // Only a plain file is written over so: the new file replaces the entry itself. A plain file
  // lies wherever its folder does (`inside` without looking at it again); for a link, the file
  // it leads to inside the root is written over the same way, and the link stays.
  const Entry entry = entryAt(path_);
  const auto at = entry == Entry::Link                                                ? linkedFile()
                  : entry == Entry::File && (parentInside_ || root_->contains(path_)) ? std::optional(path_)
                                                                                      : std::nullopt;
  if (staged_ || syncs == NotesLocation::WriteSyncs::Grouped || !at)
    return NotesDocument::writeOver(text, current);
  const auto read = versionHolding(current);
  if (!read) return false;
  std::optional<FileVersion> written;
  auto temp = files_->stageText(*at, text, &written);
  if (!temp) return false;
  if (syncs == NotesLocation::WriteSyncs::Staged) {
    writes->stage(*temp, *at, written, *read);
    return true;
  }
  // The note is looked at last, when the new text is durable and takes its place.
  if (!files_->syncFile(*temp) || !root_->readyToName(*files_)) {
    files_->removeAll(*temp);
    return false;
  }
  if (!files_->placeStagedOver(*temp, *at, *read)) return false;
  if (auto* location = root_->writes()) location->ours(written);
  if (!root_->named(*files_, *at)) return false;
  return readExact() == text;
}

bool NativeNotesDocument::removeOver(const std::string& current) {
  // A link is removed, not what it leads to, as by `remove`.
  if (entryAt(path_) != Entry::File) return NotesDocument::removeOver(current);
  const auto read = versionHolding(current);
  return read && root_->holds(path_) && root_->settle(*files_) && files_->removeHolding(path_, *read);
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
  std::string trimmed = withoutTrailingSlashes(path_);
  if (root_->holds(trimmed) && root_->settle(*files_)) files_->removeAll(trimmed);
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

void NativeNotesFolder::listed(std::vector<NativeFiles::Child> children,
                               std::vector<std::shared_ptr<NotesDocument>>* documents,
                               std::vector<std::shared_ptr<NotesFolder>>* folders) const {
  for (auto& [path, kind] : children) {
    // The listing's own type where it gives one; a link, or no type, is looked at.
    const bool unknown = kind == NativeFiles::Child::Kind::Unknown;
    if (documents != nullptr && (unknown ? holds(path, false) : kind == NativeFiles::Child::Kind::File)) {
      documents->push_back(std::make_shared<NativeNotesDocument>(path, root_, files_, true));
    } else if (folders != nullptr &&
               (unknown ? holds(path, true) : kind == NativeFiles::Child::Kind::Directory)) {
      folders->push_back(std::make_shared<NativeNotesFolder>(path, root_, files_, true));
    }
  }
}

std::vector<std::shared_ptr<NotesDocument>> NativeNotesFolder::documents() const {
  std::vector<std::shared_ptr<NotesDocument>> out;
  if (usable(path_)) listed(files_->children(path_), &out, nullptr);
  return out;
}

std::vector<std::shared_ptr<NotesFolder>> NativeNotesFolder::folders() const {
  std::vector<std::shared_ptr<NotesFolder>> out;
  if (usable(path_)) listed(files_->children(path_), nullptr, &out);
  return out;
}

bool NativeNotesFolder::readable() const {
  const int directory = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errno == ENOENT;  // nothing there to miss
  const bool searchable = ::faccessat(directory, ".", X_OK, 0) == 0;
  ::close(directory);
  return searchable;
}

void NativeNotesFolder::list(std::vector<std::shared_ptr<NotesDocument>>& documents,
                             std::vector<std::shared_ptr<NotesFolder>>& folders) const {
  documents.clear();
  folders.clear();
  if (usable(path_)) listed(files_->children(path_), &documents, &folders);
}

void NativeNotesFolder::listThrough(int directory, std::vector<std::shared_ptr<NotesDocument>>& documents,
                                    std::vector<std::shared_ptr<NotesFolder>>& folders) const {
  documents.clear();
  folders.clear();
  if (usable(path_)) listed(files_->childrenAt(directory, path_), &documents, &folders);
}

std::shared_ptr<NotesFolder> NativeNotesFolder::folder(const std::string& name) const {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (!holds(path, true)) return nullptr;
  return std::make_shared<NativeNotesFolder>(path, root_, files_, true);
}

std::shared_ptr<NotesDocument> NativeNotesFolder::makeDocument(const std::string& name) {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (!files_->exists(path) && usable(path_)) {
    files_->makeDirectories(path_);
    if (usable(path)) root_->write(*files_, path, "");
  }
  return document(name);
}

std::shared_ptr<NotesDocument> NativeNotesFolder::writeDocument(const std::string& name,
                                                                const std::string& text) {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  // Nothing there, a link to nothing included: the entry itself first, so that where there is
  // none (the usual case) nothing more is looked up.
  const Entry entry = entryAt(path);
  const bool present = entry != Entry::Missing && (entry != Entry::Link || files_->exists(path));
  if (!present && usable(path_)) {
    files_->makeDirectories(path_);
    if (entry != Entry::Link || root_->contains(path)) {
      auto* writes = root_->deferred();
      if (writes && writes->syncs() == NotesLocation::WriteSyncs::Staged) return stage(path, text, *writes);
      root_->write(*files_, path, text);
      return document(name);
    }
  }
  // A plain file there is the document `document(name)` would give, without looking again.
  auto existing =
      entry == Entry::File
          ? (usable(path_) ? std::make_shared<NativeNotesDocument>(path, root_, files_, true) : nullptr)
          : document(name);
  if (existing) existing->write(text);
  return existing;
}

std::shared_ptr<NotesDocument> NativeNotesFolder::writeNewDocument(const std::string& name,
                                                                   const std::string& text) {
  auto* writes = root_->deferred();
  const auto syncs = writes ? writes->syncs() : NotesLocation::WriteSyncs::Each;
  if (syncs == NotesLocation::WriteSyncs::Grouped || !isSafeSegment(name) || !usable(path_))
    return writeDocument(name, text);
  // The new file goes to its path only where nothing is then (`placeStaged`), a link included,
  // so whatever came there since the caller looked is left alone, and the note counts as not
  // written. A staged one is put there by the location's next sync, and read back then.
  const std::string path = child(name);
  if (syncs == NotesLocation::WriteSyncs::Staged) return stage(path, text, *writes);
  std::optional<FileVersion> written;
  auto temp = files_->stageText(path, text, &written);
  if (!temp) return nullptr;
  if (!files_->syncFile(*temp) || !root_->readyToName(*files_) || !files_->placeStaged(*temp, path)) {
    files_->removeAll(*temp);
    return nullptr;
  }
  if (writes) writes->ours(written);
  if (!root_->named(*files_, path)) return nullptr;
  return document(name);
}

std::shared_ptr<NotesDocument> NativeNotesFolder::stage(const std::string& path, const std::string& text,
                                                        NativeWrites& writes) {
  // It is put at its path by the location's next sync, and read back there. Its stamp as
  // written, taken through the descriptor that wrote it, lets the pass know it by one look at
  // the path once put there rather than by reading it back.
  std::optional<FileVersion> written;
  auto temp = files_->stageText(path, text, &written);
  if (!temp) return nullptr;
  writes.stage(*temp, path, written);
  return std::make_shared<NativeNotesDocument>(*temp, root_, files_, true, true);
}

std::shared_ptr<NotesFolder> NativeNotesFolder::makeFolder(const std::string& name) {
  if (!isSafeSegment(name)) return nullptr;
  std::string path = child(name);
  if (usable(path)) files_->makeDirectories(path);
  return folder(name);
}

std::shared_ptr<NotesFolder> NativeNotesFolder::renameTo(const std::string& name) {
  if (!isSafeSegment(name)) return nullptr;
  std::string from = withoutTrailingSlashes(path_);
  auto slash = from.rfind('/');
  if (slash == std::string::npos) return nullptr;
  std::string to = from.substr(0, slash + 1) + name;
  if (!root_->holds(from) || !root_->settle(*files_) || !files_->rename(from, to)) return nullptr;
  return std::make_shared<NativeNotesFolder>(to, root_, files_);
}

bool NativeNotesFolder::removeIfEmpty() {
  std::string path = withoutTrailingSlashes(path_);
  // A link is not a directory to remove.
  return root_->holds(path) && entryAt(path) == Entry::Directory && root_->settle(*files_) &&
         files_->removeDirectory(path);
}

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

bool NativeNotesFolder::placedAsWritten(const std::string& name) const {
  auto* writes = root_->writes();
  return writes != nullptr && isSafeSegment(name) && writes->placedAsWritten(child(name));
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

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

NativeNotesLocation::NativeNotesLocation(std::optional<std::string> configuredRoot,
                                         std::shared_ptr<NativeFiles> files, std::chrono::nanoseconds settle)
    : defaultRoot_(homeDirectory() + "/Library/Application Support/Vostrelle/Notes"),
      configuredRoot_(std::move(configuredRoot)),
      root_(configuredRoot_ ? *configuredRoot_ : defaultRoot_),
      files_(std::move(files)),
      writes_(std::make_shared<NativeWrites>(root_, settle)) {}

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
  return std::make_shared<NativeNotesFolder>(path, root, files_, entry == Entry::Directory);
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
  const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = directory < 0 ? errno : 0;
  if (directory >= 0) {
    alignas(8) char entries[4096];
    if (::getdents64(directory, entries, sizeof entries) < 0) error = errno;
    ::close(directory);
  }
  if (error == 0 && ::access(path.c_str(), X_OK) != 0) error = errno;
  if (error != 0)
    return NotesLocation::Presence::fault(State::Unusable, path,
                                          "cannot be read (" + std::string(std::strerror(error)) + ")");
  return {State::Present, path, "", false,
          NotesLocation::FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino)}};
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
  const int listed = ::dup(directory);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  bool watchable = true;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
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
  ::closedir(listing);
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
  return writes_->settle(*files_, root_);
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
