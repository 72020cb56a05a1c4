// How the writes below the notes folder on disk become durable, and the root that confines
// every path a handle reaches and routes each of its writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/native_files.h"

namespace vostrelle::files {

// How documents written below the location become durable. `Each`: at once. `Deferred`: a
// document's contents before it replaces anything, so that a crash leaves the old document or
// the whole new one, and its name only by the next `syncWrites`. `Staged`: the same, and a new
// document waits beside its path, unseen there, until `syncWrites` makes the staged contents
// durable, puts each where nothing has come meanwhile, and makes their names durable. Anything
// removed or moved away first does what `syncWrites` does. `Grouped`: seen whole at once, and
// durable, contents and name, by the next `syncWrites` only (a crash before may leave it
// missing or empty); until then any write that is neither staged
// nor grouped first does what `syncWrites` does, so that nothing written otherwise can be
// durable before a grouped document (an event folder's claim before the notes in it).
// `syncWrites` is false when it could not make everything durable. A tree without such writes
// keeps the defaults.
enum class WriteSyncs { Each, Deferred, Staged, Grouped };

// The grouped durable writes below a location (`NotesLocation::setWriteSyncs`), shared by the
// location and every handle reached from it. Once `settle` answers true, everything written or
// named since the last settle is durable, on any file system. Until then the order a crash can
// show is kept: a staged file takes its place only once its contents are durable, so its name
// never leads to a torn note, and nothing else may become durable before a grouped document
// written earlier (`NativeRoot::readyToName`), so no note is found in a folder whose claim was
// lost. A sync counts only where it reaches the disk: on a network or user-space file system, or
// another device mounted below the notes folder, each file and the folders above it are synced
// on their own. A sync that fails makes `settle` false, and what waited for it waits still.
struct NativeWrites {
  NativeWrites() = default;
  NativeWrites(const NativeWrites&) = delete;
  NativeWrites& operator=(const NativeWrites&) = delete;
  ~NativeWrites();

  WriteSyncs syncs = WriteSyncs::Each;
  bool pending = false;     // written since the last sync
  bool grouped = false;     // a `Grouped` document among them
  std::string notesFolder;  // as the paths below are made from it
  // The files written or named since the last sync, whose contents or names wait for it.
  std::vector<std::string> unsynced;
  // The notes folder opened once the first of them was written (-1: none), so that the sync of
  // its file system reports an error writing any of them back.
  int since = -1;
  // Notes a file written, or named, whose contents or name wait for the next sync.
  void wrote(const std::string& path);
  struct Staged {
    std::string temp;
    std::string target;
    std::optional<FileVersion> written;
    // For a document written over: the file version the pass read, which it must still be to
    // be replaced.
    std::optional<FileVersion> over;
  };
  std::vector<Staged> staged;  // in the order written
  // The staged documents put in place since the pass began (`NotesLocation::dropStaged`), by
  // path: their versions as written (one no file has where that tells nothing).
  std::unordered_map<std::string, FileVersion> placed;
  // How long a note must have been left unchanged before a pass takes it for its user's text
  // (`NativeFiles::readSettled`); zero: at once.
  std::chrono::nanoseconds settleTime{0};
  // The notes this location put in place or wrote less than `settleTime` ago, by file, as written:
  // a pass does not wait for its own writes to settle.
  void ours(const std::optional<FileVersion>& written);
  bool isOurs(const FileVersion& version);
  // Makes them durable, staged ones in their places, by syncs of the file system holding
  // `root`; false when a sync failed (staged ones are then dropped: nothing names them).
  bool settle(NativeFiles& files, const std::string& root);

 private:
  // Makes the files noted durable (see above); false when a sync failed.
  bool durable(NativeFiles& files, const std::string& root);
  std::unordered_map<std::uint64_t, FileVersion> ours_;  // by inode
};

// Confines paths to a root: the root's resolved form as it was when made.
class NativeRoot {
 public:
  explicit NativeRoot(const std::string& root, std::shared_ptr<NativeWrites> writes = nullptr);
  // Writes the file as the location's writes go now; a write that must wait for a grouped
  // document's sync and could not make it is not made.
  void write(NativeFiles& files, const std::string& path, const std::string& text) const;
  // Before a removal or a move: makes the writes waiting for a sync durable. False when that
  // failed, and nothing may be removed.
  bool settle(NativeFiles& files) const;
  // Before a name is made that may be durable at any moment: the grouped writes are made durable
  // first, so that none comes after it. False when that failed, and the name may not be made.
  bool readyToName(NativeFiles& files) const;
  // The name just made at `path` made durable as the location's writes go: at once, by a sync of
  // its folder, or by the next sync. False when a sync failed.
  bool named(NativeFiles& files, const std::string& path) const;
  // Notes a file written whose contents or name wait for the location's next sync.
  void wrote(const std::string& path) const {
    if (writes_) writes_->wrote(path);
  }
  // The location's writes, where they are not each made durable at once.
  NativeWrites* deferred() const {
    return writes_ && writes_->syncs != WriteSyncs::Each ? writes_.get() : nullptr;
  }
  // The location's writes, whichever way they go; null for a root without.
  NativeWrites* writes() const { return writes_.get(); }
  // Whether `path`, with every link it passes through resolved, lies in the root.
  bool contains(const std::string& path) const;
  // Whether the entry at `path` itself may be removed: its directory resolves into the root
  // and the path is not the root.
  bool holds(const std::string& path) const;
  const std::filesystem::path& resolved() const { return resolved_; }

 private:
  std::filesystem::path resolved_;
  std::shared_ptr<NativeWrites> writes_;
};

}  // namespace vostrelle::files
