// What a path watcher saw below its path since the log was last taken: the paths that changed,
// and whether that list is all there is to know. The watcher fills it from its own thread; the
// job that the watch wakes takes it when a run begins. A change logged after a take is kept
// for the next one, so a run sees every change made before the watcher read it or later.
//
// The list is not whole when the system's queue of events overflowed, when more distinct paths
// came than the log keeps, when the watch was set up again (the path or a directory below it
// moved or went, so changes in between were not seen), or when at any time since the last take
// the watch was not on the path itself (the path was missing and an ancestor stood in for it,
// or no watcher has armed yet).
//
// A take first waits, briefly, until the watcher has logged every event the system has queued
// for it, so that a change made before the take is in it; a watcher that does not catch up in
// time leaves the list not whole.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vostrelle::daemon {

class PathChangeLog {
 public:
  // More distinct paths than this between two takes count as an overflow.
  static constexpr std::size_t kMaxPaths = 4096;
  // How long a take waits for the watcher to log what it has been told of.
  static constexpr std::chrono::milliseconds kCatchUpLimit{1000};

  struct Changes {
    // Sorted, each once: the watched path and "/" and the changed entry's path below it, or
    // the watched path itself when it changed.
    std::vector<std::string> paths;
    bool overflowed = false;
    bool rearmed = false;
    // The watcher had not logged everything queued for it when the list was taken.
    bool behind = false;
    // The watch was on the path itself since the last take.
    bool onPath = false;
    // Whether `paths` names everything that changed since the last take.
    bool whole() const { return onPath && !overflowed && !rearmed && !behind; }
  };

  // Yields what was logged since the last take and starts afresh.
  Changes take();

  // --- the watcher's side ---
  void changed(std::string path);
  void overflowed();
  // The watch was (re)armed: on the path itself or not. `again`: it was armed before, so
  // changes may have gone unseen in between.
  void armed(bool onPath, bool again);
  // How to ask the watcher whether events wait that it has not logged yet; nullptr once it
  // stops. Never asked after the call that clears it returns.
  void follow(std::function<bool()> unlogged);

 private:
  bool catchUp();

  std::mutex followMutex_;
  std::function<bool()> unlogged_;
  std::mutex mutex_;
  std::set<std::string> paths_;
  bool overflowed_ = false;
  bool rearmed_ = false;
  bool onPath_ = false;
  bool offPathSince_ = true;
};

}  // namespace vostrelle::daemon
