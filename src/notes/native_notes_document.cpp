#include "notes/native_notes_document.h"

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

namespace {

// What is at `path`, where it is no note at all: not a plain file, or, for `bytesNotText`, a
// plain file whose bytes were read and are not UTF-8 text.
std::optional<NotesDocument::NotANote> notANoteAt(const std::string& path, bool bytesNotText) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string what;
  if (S_ISFIFO(st.st_mode)) {
    what = "a named pipe";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "a socket";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "a device";
  } else if (S_ISREG(st.st_mode) && bytesNotText) {
    what = "a file whose bytes are not UTF-8 text";
  } else {
    return std::nullopt;
  }
  const auto bytes = files::versionOf(st).bytes();
  std::string version(bytes.begin(), bytes.end());
  version.append(reinterpret_cast<const char*>(&st.st_mode), sizeof st.st_mode);
  return NotesDocument::NotANote{std::move(what), std::move(version)};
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
  if (root_->holds(path_) && root_->makeDurable(*files_)) files_->removeAll(path_);
}

bool NativeNotesDocument::readable() const {
  Entry entry = entryAt(path_);
  return entry == Entry::File ? (parentInside_ || root_->contains(path_))
                              : entry == Entry::Link && files_->isFile(path_) && root_->contains(path_);
}

std::optional<std::string> NativeNotesDocument::readExact() const {
  read_.reset();
  tooLarge_ = false;
  notANote_.reset();
  if (!readable()) return std::nullopt;
  ReadSeen seen;
  seen.lookForSaves = false;
  seen.mostBytes = NotesLayout::kMostNoteBytes;
  auto bytes = files_->readBytes(path_, &seen);
  tooLarge_ = seen.tooLarge;
  if (!bytes || !isWellFormedUtf8(*bytes)) {
    if (!tooLarge_) notANote_ = notANoteAt(path_, bytes.has_value());
    return std::nullopt;
  }
  read_.emplace(*bytes, seen.version);
  return bytes;
}

std::optional<std::string> NativeNotesDocument::readSettled(bool& saving) const {
  saving = false;
  read_.reset();
  tooLarge_ = false;
  notANote_.reset();
  if (!readable()) return std::nullopt;
  auto* writes = root_->writes();
  std::string bytes;
  FileVersion version;
  const auto got = NativeFiles::readSettled(
      [&](std::string& into, ReadSeen& seen) {
        seen.mostBytes = NotesLayout::kMostNoteBytes;
        auto read = files_->readBytes(path_, &seen);
        tooLarge_ = seen.tooLarge;
        if (!read) return NativeFiles::ReadAt::Other;
        into = std::move(*read);
        return NativeFiles::ReadAt::Read;
      },
      bytes, writes ? writes->settleTime() : std::chrono::nanoseconds(0),
      [writes](const FileVersion& seen) { return writes && writes->isOurs(seen); }, &version);
  saving = got == NativeFiles::ReadAt::Saving;
  if (got != NativeFiles::ReadAt::Read || !isWellFormedUtf8(bytes)) {
    if (!saving && !tooLarge_) notANote_ = notANoteAt(path_, got == NativeFiles::ReadAt::Read);
    return std::nullopt;
  }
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
  return read && root_->holds(path_) && root_->makeDurable(*files_) && files_->removeHolding(path_, *read);
}

}  // namespace vostrelle::notes
