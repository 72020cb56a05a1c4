#include "notes/native_notes_folder.h"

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
#include "notes/native_entry.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

using files::FileVersion;
using files::NativeFiles;
using files::NativeRoot;
using files::NativeWrites;
using files::ReadSeen;
using files::withoutTrailingSlashes;

NativeNotesFolder::NativeNotesFolder(std::string path, std::shared_ptr<NativeFiles> files)
    : path_(std::move(path)), root_(std::make_shared<NativeRoot>(path_)), files_(std::move(files)) {}

NativeNotesFolder::NativeNotesFolder(std::string path, std::shared_ptr<const NativeRoot> root,
                                     std::shared_ptr<NativeFiles> files, bool inside,
                                     std::shared_ptr<files::PathChangeLog> changes)
    : path_(std::move(path)), root_(std::move(root)), files_(std::move(files)), changes_(std::move(changes)) {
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
  if (root_->holds(trimmed) && root_->makeDurable(*files_)) files_->removeAll(trimmed);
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

std::optional<FolderIdentity> NativeNotesFolder::identity() const {
  if (!usable(path_)) return std::nullopt;
  const Descriptor directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!directory || ::fstat(directory.get(), &st) != 0) return std::nullopt;
  return identityOf(directory.get(), st);
}

bool NativeNotesFolder::readable() const {
  const Descriptor directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return errno == ENOENT;  // nothing there to miss
  return ::faccessat(directory.get(), ".", X_OK, 0) == 0;
}

bool NativeNotesFolder::linksOut(const std::optional<std::string>& name) const {
  if (!usable(path_)) return false;
  const auto out = [&](const std::string& path) {
    return entryAt(path) == Entry::Link && !root_->contains(path);
  };
  if (name) return isSafeSegment(*name) && out(child(*name));
  // The listing gives a link's type without a look at it.
  const auto children = files_->children(path_);
  return std::any_of(children.begin(), children.end(), [&](const NativeFiles::Child& each) {
    return each.kind == NativeFiles::Child::Kind::Unknown && out(each.path);
  });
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

bool NativeNotesFolder::occupied(const std::string& name) const {
  // A name this folder cannot look up counts as taken: nothing is put there.
  return !isSafeSegment(name) || entryAt(child(name)) != Entry::Missing;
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
  if (!root_->holds(from) || !root_->makeDurable(*files_) || !files_->rename(from, to)) return nullptr;
  return std::make_shared<NativeNotesFolder>(to, root_, files_);
}

bool NativeNotesFolder::removeIfEmpty() {
  std::string path = withoutTrailingSlashes(path_);
  // A link is not a directory to remove.
  return root_->holds(path) && entryAt(path) == Entry::Directory && root_->makeDurable(*files_) &&
         files_->removeDirectory(path);
}

bool NativeNotesFolder::placedAsWritten(const std::string& name) const {
  auto* writes = root_->writes();
  return writes != nullptr && isSafeSegment(name) && writes->placedAsWritten(child(name));
}

}  // namespace vostrelle::notes
