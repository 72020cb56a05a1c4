/*
 * Every call locks `followMutex_` before `mutex_`, and a log before its branches. Each
 * watcher-side call (`changed`, `overflowed`, `armed`, `unwatched`, `follow`) first passes itself
 * on to every branch still held, then updates this log. A take waits for the watcher to catch up,
 * moves the paths out, and resets each "since" flag to the state that still holds, so a condition
 * lasting past a take spoils the next one too.
 */
#include "fs/path_change_log.h"

#include <algorithm>
#include <thread>

namespace vostrelle::files {

// Polls every millisecond up to `kCatchUpLimit`, releasing `followMutex_` between polls so that
// `follow` is not held up; true at once when there is no watcher.
bool PathChangeLog::catchUp() {
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpLimit;
  while (true) {
    {
      std::lock_guard lock(followMutex_);
      if (!watcher_ || !watcher_->unlogged()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PathChangeLog::follow(std::optional<Watcher> watcher) {
  std::lock_guard lock(followMutex_);
  std::lock_guard branches(mutex_);
  // Branches are told first, so clearing the watcher here also stops every branch from asking it.
  forEachBranch([&](PathChangeLog& branch) { branch.follow(watcher); });
  // No watcher, no watch: what changes from now on goes unseen until one arms again.
  if (!watcher) {
    onPath_ = false;
    offPathSince_ = true;
  }
  watcher_ = std::move(watcher);
}

PathChangeLog::~PathChangeLog() {
  // A branch of this one hears nothing more: it is never whole again.
  std::lock_guard lock(mutex_);
  forEachBranch([](PathChangeLog& branch) { branch.follow(std::nullopt); });
}

std::shared_ptr<PathChangeLog> PathChangeLog::branch() {
  // What the watcher was told before the branch is made counts as before it: a path that
  // appeared then is watched already, not awaited.
  catchUp();
  auto branch = std::make_shared<PathChangeLog>();
  branch->branch_ = true;
  std::lock_guard follow(followMutex_);
  std::lock_guard lock(mutex_);
  branch->watcher_ = watcher_;
  branch->onPath_ = onPath_;
  // A branch starts as a log just taken, so it is spoiled only where the watch is off the path
  // now.
  branch->offPathSince_ = !onPath_;
  branch->unwatched_ = unwatched_;
  branch->unwatchedSince_ = unwatched_;
  branch->shortfall_ = shortfall_;
  branches_.push_back(branch);
  return branch;
}

template <typename F>
void PathChangeLog::forEachBranch(F&& call) {
  // Runs `call` on each live branch and drops any whose reader let it go.
  std::erase_if(branches_, [&](const std::weak_ptr<PathChangeLog>& held) {
    const auto branch = held.lock();
    if (!branch) return true;
    call(*branch);
    return false;
  });
}

bool PathChangeLog::askRearm(bool always) {
  std::lock_guard lock(followMutex_);
  if (!watcher_) return false;
  const bool astray = watcher_->astray();
  if (astray || always) watcher_->rearm();
  return astray;
}

bool PathChangeLog::watchesAll() {
  std::lock_guard lock(mutex_);
  return onPath_ && !unwatched_;
}

std::optional<PathChangeLog::Shortfall> PathChangeLog::shortfall() {
  std::lock_guard lock(mutex_);
  if (!unwatched_) return std::nullopt;
  return shortfall_;
}

bool PathChangeLog::holdsChanges() {
  const bool caughtUp = catchUp();
  std::lock_guard lock(mutex_);
  // True for anything that would make `Changes::whole()` false, or for a logged path.
  return !caughtUp || !paths_.empty() || overflowed_ || rearmed_ || !onPath_ || offPathSince_ || unwatched_ ||
         unwatchedSince_;
}

bool PathChangeLog::recheck() {
  // True when there is no watcher or the path still leads to the watched folder.
  if (!askRearm(false)) return true;
  std::lock_guard lock(mutex_);
  rearmed_ = true;
  return false;
}

PathChangeLog::Changes PathChangeLog::take() {
  return take(true);
}

PathChangeLog::Changes PathChangeLog::takeOfHeldFolder() {
  return take(false);
}

void PathChangeLog::lookEverywhere() {
  std::lock_guard lock(followMutex_);
  if (watcher_ && watcher_->sweep) watcher_->sweep();
}

PathChangeLog::Changes PathChangeLog::take(bool lookAtPath) {
  const bool caughtUp = catchUp();
  const bool astray = lookAtPath && askRearm(false);
  Changes out;
  {
    std::lock_guard lock(mutex_);
    out.behind = !caughtUp;
    out.paths.assign(std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
    paths_.clear();
    out.overflowed = overflowed_;
    out.rearmed = rearmed_ || astray;
    out.onPath = onPath_ && !offPathSince_;
    out.unwatched = unwatched_ || unwatchedSince_;
    overflowed_ = false;
    rearmed_ = false;
    // A log still off the path keeps `offPathSince_` set, so the next take is not whole even if
    // the watcher arms on the path in between.
    offPathSince_ = !onPath_;
    unwatchedSince_ = unwatched_;
  }
  // A folder that could not be watched is tried again: the system may allow it by now.
  if (out.unwatched && !astray) askRearm(true);
  return out;
}

void PathChangeLog::changed(std::string path) {
  std::lock_guard lock(mutex_);
  forEachBranch([&](PathChangeLog& branch) { branch.changed(path); });
  // After an overflow no path is kept until the next take.
  if (overflowed_) return;
  // With 4096 distinct paths held, a repeat of one of them is kept, but a new 4097th clears the
  // set and sets the overflow.
  if (paths_.size() >= kMaxPaths && !paths_.contains(path)) {
    overflowed_ = true;
    paths_.clear();
    return;
  }
  paths_.insert(std::move(path));
}

void PathChangeLog::overflowed() {
  std::lock_guard lock(mutex_);
  forEachBranch([](PathChangeLog& branch) { branch.overflowed(); });
  overflowed_ = true;
  paths_.clear();
}

void PathChangeLog::armed(bool onPath, bool again) {
  std::lock_guard lock(mutex_);
  forEachBranch([&](PathChangeLog& branch) { branch.armed(onPath, again); });
  onPath_ = onPath;
  if (!onPath) offPathSince_ = true;
  if (again) rearmed_ = true;
  // Only the current state is cleared; `unwatchedSince_` still spoils the next take.
  unwatched_ = false;
  shortfall_.reset();
}

void PathChangeLog::unwatched(std::optional<Shortfall> why) {
  std::lock_guard lock(mutex_);
  forEachBranch([&](PathChangeLog& branch) { branch.unwatched(why); });
  unwatched_ = true;
  unwatchedSince_ = true;
  // A call without a reason keeps the reason told before.
  if (why) shortfall_ = std::move(why);
}

}  // namespace vostrelle::files
