/*
 * Stores each key-value record as its own file in a vault directory, named by the URL-safe base64
 * of the key. `set`, `setChecked` and `setPieces` replace a file atomically through `writing`,
 * which makes a missing directory, retries once and turns any failure into a logged StateError;
 * `set` and `setPieces` turn that into false. `stage` writes without syncing through a directory
 * descriptor it keeps open and notes each file name; a later `sync` makes those writes durable and
 * releases the descriptor. Reads treat non-plain or non-UTF-8 files as absent, and
 * `removeWriteLeftovers` clears old temporaries of interrupted replacements.
 */
#include "linked/native_file_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "fs/file_version.h"
#include "logging/logger.h"

namespace vostrelle::linked {
namespace {

// Whether `stem` is a name `fileFor` gives a record.
bool isRecordName(std::string_view stem) {
  // A stem that fails to decode as base64url is no record's name, such as the "a+b" stem the tests
  // keep.
  try {
    decodeBase64Url(stem);
    return true;
  } catch (const ArgumentError&) {
    return false;
  }
}

void logFailure(const std::string& what) {
  logger::Logger::error(logger::LogTags::CALENDAR_SHARING, "Vault: " + what);
}

}  // namespace

std::string NativeFileStorage::nameFor(const std::string& key) {
  // Invalid UTF-8 in the key is read lossily first, so "\xff" names the same file as U+FFFD
  // ("77-9.sealed"), and the empty key names ".sealed".
  return encodeBase64Url(asBytes(decodeUtf8Lossy(key))) + ".sealed";
}

std::string NativeFileStorage::fileFor(const std::string& key) const {
  // The path is joined as given, so "/v/" gives "/v//YQ.sealed".
  return directory_ + "/" + nameFor(key);
}

std::optional<std::string> NativeFileStorage::get(const std::string& key) const {
  const std::string path = fileFor(key);
  // Records are only ever replaced whole, so no save under way is looked for.
  files::ReadSeen seen;
  seen.lookForSaves = false;
  auto text = files_->readBytes(path, &seen);
  // A FIFO or directory at the record's path is reported and then falls through as a missing text.
  if (seen.notPlain) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Vault: " + path + " is not a plain file; it is read as no record");
  }
  // Both a missing file and bytes that are not valid UTF-8 (for example "caf\xe9") read as no
  // record.
  if (!text || !isWellFormedUtf8(*text)) return std::nullopt;
  return text;
}

void NativeFileStorage::removeWriteLeftovers() {
  const Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the directory there is nothing to clean, and any failure here is silent.
  if (!directory) return;
  const auto listing = files_->listAt(directory.get(), directory_);
  if (!listing) return;
  for (const auto& child : *listing) {
    const std::string& path = child.path;
    // Each listed path is the directory, "/" and the entry name, so cutting off that prefix leaves
    // the bare name.
    const std::string name = path.substr(directory_.size() + 1);
    const auto target = atomicWriteTarget(name);
    if (!target || !target->ends_with(".sealed")) continue;
    // Strips the 7 characters of ".sealed", so a target of "aw.sealed" gives the stem "aw".
    const auto stem = target->substr(0, target->size() - 7);
    // An empty stem, a stem outside the base64url alphabet, or a file not yet old enough to be a
    // leftover is kept.
    if (stem.empty() || !isRecordName(stem) || !isAtomicWriteLeftover(directory.get(), name)) continue;
    // With flags 0, unlinkat does not remove directories, so a directory shaped like a leftover
    // stays; a failed unlink is not logged.
    if (::unlinkat(directory.get(), name.c_str(), 0) == 0) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                              "Vault: removed " + path + ", left by a write that did not finish");
    }
  }
}

bool NativeFileStorage::remove(const std::string& key) {
  const std::string path = fileFor(key);
  // ENOENT counts as success, so removing a key that was never written returns true.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  logFailure("could not remove " + path + ": " + lastError());
  return false;
}

bool NativeFileStorage::set(const std::string& key, const std::string& value) {
  try {
    setChecked(key, value);
    return true;
  } catch (const std::exception&) {
    return false;  // logged by writing
  }
}

void NativeFileStorage::setChecked(const std::string& key, const std::string& value) {
  const std::string path = fileFor(key);
  writing(path, [&] { replaceFileAtomically(path, asBytes(value), 0600); });
}

void NativeFileStorage::stage(const std::string& key, const std::string& value) {
  const std::string name = nameFor(key);
  const std::string path = directory_ + "/" + name;
  // The directory descriptor is opened only on the first stage since the last sync; a missing
  // directory is made first.
  if (!staged_) {
    if (!files_->isDirectory(directory_)) files_->makePrivateDirectories(directory_);
    staged_.reset(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staged_) {
      logFailure("could not write " + path + " (cannot open " + directory_ + ": " + lastError() + ")");
      throw StateError("could not write " + path);
    }
  }
  // Through the directory held open, so that its path is not walked for each record.
  writing(path, [&] { replaceFileUnsynced(staged_.get(), name, path, asBytes(value), 0600); });
  // The name set removes duplicates, so a key staged twice is synced once.
  stagedNames_.insert(name);
}

void NativeFileStorage::sync() {
  if (!staged_) return;
  // The descriptor and names are taken before any check, so even a throwing sync leaves nothing
  // staged and the next `stage` opens the directory afresh.
  const Descriptor directory = std::move(staged_);
  const std::set<std::string> names = std::exchange(stagedNames_, {});
  std::string error;
  // Where the whole-file-system sync does not reach the disk, each file and then the directory are
  // fsynced; only the first error is kept.
  if (!files_->syncedWhole(directory_)) {
    for (const std::string& name : names) {
      if (error.empty() && !files_->syncFile(directory_ + "/" + name)) error = "could not sync " + name;
    }
    if (error.empty() && ::fsync(directory.get()) != 0) error = lastError();
  }
  // The whole file system is still synced after the per-file syncs, through the held descriptor.
  if (error.empty() && !files_->syncFileSystem(directory_, directory.get())) error = lastError();
  const bool synced = error.empty();
  // The staged records went into the directory held open: they are the vault's only while its
  // path still leads there.
  if (synced && !files::leadsTo(directory_, directory.get()))
    error = "it was moved or replaced while records were written into it";
  if (!error.empty()) {
    logFailure("could not sync " + directory_ + ": " + error);
    // The error names the directory, not any one record.
    throw StateError("could not write " + directory_);
  }
}

bool NativeFileStorage::setPieces(const std::string& key, const TextPieces& make) {
  const std::string path = fileFor(key);
  try {
    writing(path, [&] {
      replaceFileAtomically(
          path,
          [&](const std::function<void(ByteView)>& write) {
            // Each text piece is passed on unchanged as bytes, into the same temporary file.
            make([&](std::string_view piece) { write(asBytes(piece)); });
          },
          0600);
    });
    return true;
  } catch (const std::exception&) {
    return false;  // logged by writing
  }
}

void NativeFileStorage::writing(const std::string& path, const std::function<void()>& replace) {
  try {
    try {
      // Only a StateError triggers the retry; any other exception goes straight to the outer
      // handler.
      replace();
    } catch (const StateError&) {
      // A vault directory that is missing is made, and the write tried again there.
      if (files_->isDirectory(directory_)) throw;
      files_->makePrivateDirectories(directory_);
      // The second attempt is not guarded, so its failure is logged and thrown like any other.
      replace();
    }
  } catch (const std::exception& e) {
    // Every failure is logged once here, with the cause in parentheses, and rethrown as a
    // StateError that names only the path.
    logFailure("could not write " + path + " (" + e.what() + ")");
    throw StateError("could not write " + path);
  }
}

}  // namespace vostrelle::linked
