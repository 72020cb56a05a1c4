// `NativeFileStorage`: the vault's `KeyValueStorage`, one file per record in the vault directory
// that the desktop application shares with the daemon.
//
//   record file := directory "/" base64url-unpadded(UTF-8 of the key) ".sealed"
//
// The URL-safe alphabet has no "/", so every key names exactly one file directly inside the
// directory. A file holds the record's text and nothing else. Files are replaced atomically (a
// temporary file beside the target, whose name is no record's, is synced and renamed over it, and
// the directory is synced), so a reader sees the old text or the new one, even after a crash.
// Record files get mode 0600; directories the storage creates get 0700, and an existing vault
// directory is left as it is.
//
// Keeps the directory's path, and the directory open while staged records wait for their sync;
// each call is a few system calls on the caller's thread, and callers serialise their use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/descriptor.h"
#include "fs/native_files.h"
#include "sharing/storage/key_value_storage.h"

namespace vostrelle::linked {

class NativeFileStorage final : public sharing::storage::KeyValueStorage {
 public:
  // The path is kept exactly as given: no trimming, no expansion, no check that it exists.
  // `files` makes the vault's directories, reads its records, answers what file system the vault
  // lies on and syncs single files there.
  explicit NativeFileStorage(std::string directory,
                             std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system())
      : directory_(std::move(directory)), files_(std::move(files)) {}

  std::optional<std::string> get(const std::string& key) const override;
  bool remove(const std::string& key) override;
  [[nodiscard]] bool set(const std::string& key, const std::string& value) override;
  void setChecked(const std::string& key, const std::string& value) override;
  // Written to the temporary file piece by piece, then synced and renamed as `set` does.
  [[nodiscard]] bool setPieces(const std::string& key, const TextPieces& make) override;
  // Staged records are replaced without syncs, through a descriptor of the vault directory
  // taken before the first; `sync` syncs the vault's file system once for all of them through
  // it, so that no failed write-back since then goes unseen, and fails when the directory's path
  // no longer leads to that directory (it was moved or replaced meanwhile). Where that sync
  // does not reach the disk (`NativeFiles::syncedWhole`), each staged record and the directory
  // are synced on their own first: a staged record is durable when `sync` returns, on every
  // file system.
  void stage(const std::string& key, const std::string& value) override;
  void sync() override;

  // Removes what replacing a record left behind when it did not finish (the process was
  // killed between making the temporary file and renaming it): files named as that temporary
  // file is named for a record file, once they are old enough that no write can still own
  // them. Nothing else in the directory is touched.
  void removeWriteLeftovers();

  const std::string& directory() const { return directory_; }
  std::string fileFor(const std::string& key) const;

  NativeFileStorage(const NativeFileStorage&) = delete;
  NativeFileStorage& operator=(const NativeFileStorage&) = delete;

 private:
  // The name of a record's file inside the directory.
  static std::string nameFor(const std::string& key);
  // Runs `replace` (which writes `path`), making a missing vault directory and trying again;
  // a failure is logged and thrown as StateError "could not write " and the path.
  void writing(const std::string& path, const std::function<void()>& replace);

  std::string directory_;
  std::shared_ptr<files::NativeFiles> files_;
  // The vault directory, open while staged records wait for `sync`; they are written into it
  // through this descriptor.
  Descriptor staged_;
  std::set<std::string> stagedNames_;  // the file names of the records waiting for `sync`
};

}  // namespace vostrelle::linked
