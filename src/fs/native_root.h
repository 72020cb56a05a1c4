// The root that confines every path a handle of a tree of files on disk reaches, and routes each
// of its writes to the grouped writes of the tree's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fs/native_files.h"
#include "fs/native_writes.h"

namespace vostrelle::files {

// Confines paths to a root: the root's resolved form as it was when made.
class NativeRoot {
 public:
  explicit NativeRoot(const std::string& root, std::shared_ptr<NativeWrites> writes = nullptr);
  // `NativeWrites::write` of the location's writes; without them, at once.
  void write(NativeFiles& files, const std::string& path, const std::string& text) const;
  // Before a removal or a move: `NativeWrites::makeDurable`. False when that failed, and nothing may
  // be removed.
  bool makeDurable(NativeFiles& files) const;
  // `NativeWrites::readyToName` and `NativeWrites::named` of the location's writes; without
  // them, a name is made durable at once.
  bool readyToName(NativeFiles& files) const;
  bool named(NativeFiles& files, const std::string& path) const;
  // The location's writes, where they are not each made durable at once.
  NativeWrites* deferred() const {
    return writes_ && writes_->syncs() != WriteSyncs::Each ? writes_.get() : nullptr;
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

// Whether the directory holding `path`, every link on the way followed, lies in `root` (a
// resolved path): by what the system names the directory once it is open, else by resolving it.
bool directoryWithin(const std::string& path, const std::filesystem::path& root);

}  // namespace vostrelle::files
