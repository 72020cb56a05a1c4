// How the writes below a folder on disk become durable.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/descriptor.h"
#include "fs/native_files.h"

namespace vostrelle::files {

// How a write below the folder of a `NativeWrites` becomes durable (see there). `Each`: at once.
// `Deferred`: its contents before it replaces anything, so that a crash leaves the old file or
// the whole new one, and its name only by the next `makeDurable`. `Staged`: the same, and a new file
// waits beside its path, unseen there, until `makeDurable` puts it where nothing has come meanwhile.
// `Grouped`: seen whole at once, and durable, contents and name, by the next `makeDurable` only (a
// crash before may leave it missing or empty).
enum class WriteSyncs { Each, Deferred, Staged, Grouped };

// The writes below one folder, made durable together by `makeDurable`; shared by the owner of the
// folder and every handle reached from it, one thread at a time.
//
// Once `makeDurable` answers true, everything written or named since the last `makeDurable` is durable, on
// any file system. Until then the order a crash can show is kept: a staged file takes its place
// only once its contents are durable, so its name never leads to a torn file; nothing is removed
// or moved before what was written earlier is durable (`NativeRoot::makeDurable` first); and nothing
// else written or named may become durable before a `Grouped` file written earlier
// (`readyToName` makes it durable first), so that no file is found in a folder whose `Grouped`
// file, written before it, was lost. A
// sync counts only where it reaches the disk: on a network or user-space file system, or another
// device mounted below the folder, each file and the folders above it are synced on their own.
// A sync that fails makes `makeDurable` false, and what waited for it waits still.
class NativeWrites {
 public:
  // `folder`: the folder the paths below are made from. `settleTime`: how long a file must have
  // been left unchanged before it is taken for its user's (`NativeFiles::readSettled`); zero:
  // at once.
  explicit NativeWrites(std::string folder, std::chrono::nanoseconds settleTime = {});
  NativeWrites(const NativeWrites&) = delete;
  NativeWrites& operator=(const NativeWrites&) = delete;

  WriteSyncs syncs() const { return syncs_; }
  void setSyncs(WriteSyncs syncs) { syncs_ = syncs; }
  std::chrono::nanoseconds settleTime() const { return settleTime_; }

  // Writes the text to `path` as the writes go now; a write that must wait for a grouped file's
  // sync and could not make it is not made. `root`: as for `makeDurable`.
  void write(NativeFiles& files, const std::string& root, const std::string& path, const std::string& text);
  // Before a name is made that may be durable at any moment: the grouped writes are made durable
  // first, then `beforeNaming` runs. False when that failed, and the name may not be made.
  bool readyToName(NativeFiles& files, const std::string& root);
  // Runs before each name `readyToName` allows, where the file to be named, if it is staged, is
  // durable already, and before staged files are put in place, once their contents are durable:
  // so that what it makes durable of the writes holds only once each file is there whole, a
  // step from its name. What it throws leaves staged files beside their paths, as a crash does.
  // Empty: nothing runs.
  void setBeforeNaming(std::function<void()> hook) { beforeNaming_ = std::move(hook); }
  // The name just made at `path` made durable as the writes go: at once, by a sync of its
  // folder, or by the next `makeDurable`. False when a sync failed.
  bool named(NativeFiles& files, const std::string& path);
  // Notes a file written, or named, whose contents or name wait for the next `makeDurable`.
  void wrote(const std::string& path);
  // Notes the file staged at `temp` (`NativeFiles::stageText`), its version as `written`, for
  // `target`, where the next `makeDurable` puts it: where nothing is, or, given `over`, in place of
  // the file there while that is still the version `over` a read saw.
  void stage(std::string temp, std::string target, std::optional<FileVersion> written,
             std::optional<FileVersion> over = std::nullopt);
  // Makes everything noted durable, staged files in their places, by syncs of the file system
  // holding `root`; false when a sync failed (staged files are then dropped: nothing names them).
  bool makeDurable(NativeFiles& files, const std::string& root);
  // Whether the file at `path` is the one a `makeDurable` since `forgetStaged` put there, still the
  // version it had once there, which was the file as written; asked once for each, the answer is
  // not kept.
  bool placedAsWritten(const std::string& path);
  // Forgets the staged files not put in place yet, each left beside its path as an unfinished
  // write leaves it, and those put in place.
  void forgetStaged();
  // Notes a file this wrote less than `settleTime` ago, as written, so that it is not waited
  // for as a save under way (`isOurs`).
  void ours(const std::optional<FileVersion>& written);
  bool isOurs(const FileVersion& version) const;

 private:
  struct Staged {
    std::string temp;
    std::string target;
    std::optional<FileVersion> written;
    std::optional<FileVersion> over;
  };
  // Makes the files noted durable; false when a sync failed.
  bool syncNoted(NativeFiles& files, const std::string& root);

  std::string folder_;
  std::chrono::nanoseconds settleTime_;
  WriteSyncs syncs_ = WriteSyncs::Each;
  bool pending_ = false;  // written since the last sync
  bool grouped_ = false;  // a `Grouped` file among them
  // The files written or named since the last sync, whose contents or names wait for it.
  std::vector<std::string> unsynced_;
  // The folder, opened once the first of them was written, so that the sync of its file system
  // reports an error writing any of them back.
  Descriptor since_;
  std::vector<Staged> staged_;  // in the order written
  // The staged files put in place since `forgetStaged`, by path: their versions once in place
  // (one no file has where that tells nothing).
  std::unordered_map<std::string, FileVersion> placed_;
  std::unordered_map<std::uint64_t, FileVersion> ours_;  // by inode
  std::function<void()> beforeNaming_;
};

}  // namespace vostrelle::files
