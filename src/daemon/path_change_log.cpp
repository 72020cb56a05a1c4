/*
 * Collects a watcher's changes under mutex_ and hands them out per take, while a separately locked
 * follower callback lets take wait for the watcher to catch up.
 */
#include "daemon/path_change_log.h"

#include <thread>

namespace vostrelle::daemon {

// Asks the follower every millisecond until it reports nothing unlogged, or there is none; after
// kCatchUpLimit it answers false.
bool PathChangeLog::catchUp() {
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpLimit;
  while (true) {
    {
      std::lock_guard lock(followMutex_);
      if (!unlogged_ || !unlogged_()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PathChangeLog::follow(std::function<bool()> unlogged) {
  std::lock_guard lock(followMutex_);
  unlogged_ = std::move(unlogged);
}

PathChangeLog::Changes PathChangeLog::take() {
  // Waits without holding mutex_, so the watcher's changed calls go on meanwhile.
  const bool caughtUp = catchUp();
  std::lock_guard lock(mutex_);
  Changes out;
  out.behind = !caughtUp;
  out.paths.assign(std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
  paths_.clear();
  out.overflowed = overflowed_;
  out.rearmed = rearmed_;
  out.onPath = onPath_ && !offPathSince_;
  overflowed_ = false;
  rearmed_ = false;
  // A take made while off the path makes the next take report onPath false, even if the watch
  // returns in between.
  offPathSince_ = !onPath_;
  return out;
}

void PathChangeLog::changed(std::string path) {
  std::lock_guard lock(mutex_);
  if (overflowed_) return;
  // At kMaxPaths distinct paths a new one overflows and drops the list; a repeat of a logged path
  // is still accepted.
  if (paths_.size() >= kMaxPaths && !paths_.contains(path)) {
    overflowed_ = true;
    paths_.clear();
    return;
  }
  paths_.insert(std::move(path));
}

void PathChangeLog::overflowed() {
  std::lock_guard lock(mutex_);
  overflowed_ = true;
  paths_.clear();
}

void PathChangeLog::armed(bool onPath, bool again) {
  std::lock_guard lock(mutex_);
  onPath_ = onPath;
  if (!onPath) offPathSince_ = true;
  if (again) rearmed_ = true;
}

}  // namespace vostrelle::daemon
