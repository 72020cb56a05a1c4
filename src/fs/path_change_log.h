// What a path watcher saw below its path since the log was last taken: the paths that changed,
// and whether that list is all there is to know. The watcher fills it from its own thread; the
// job that the watch wakes takes it when a run begins. A change logged after a take is kept
// for the next one, so a run sees every change made before the watcher read it or later.
//
// The list is not whole when the system's queue of events overflowed, when more distinct paths
// came than the log keeps, when the watch was set up again (the path or a directory below it
// moved or went, a file system was mounted or unmounted, or the path came to lead to another
// folder than the one watched, so changes in between were not seen), when at any time since
// the last take the watch was not on the path itself (the path was missing and an ancestor
// stood in for it, no watcher had armed yet, or the watcher had stopped), or while a folder below the path
// could not be watched (the system's watch limit, no permission). A take that finds the path leading
// elsewhere, or a folder unwatched, has the watcher set its watch up again.
//
// A take first waits, briefly, until the watcher has logged every event the system has queued
// for it, so that a change made before the take is in it; a watcher that does not catch up in
// time leaves the list not whole. What no watch tells (see PathWatcher) a take does not look
// for, as that looks at every file below the path: its reader asks for that look
// (`lookEverywhere`) where it looks at everything itself. Branches hear of the files watched
// closely (see the constructor) whatever name they were written through.
//
// A log may be branched (`branch`): each branch is a log of its own for another reader of the
// same watch, hearing from its making on everything the log it came from hears, so that one
// watcher serves every reader and no reader's take takes anything from another.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vostrelle::files {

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
    // A folder below the path was not watched at some time since the last take.
    bool unwatched = false;
    // Whether `paths` names everything that changed since the last take.
    bool whole() const { return onPath && !overflowed && !rearmed && !behind && !unwatched; }
  };

  // What the system refused the watch first since it was last set up: `path` (a folder or file
  // below the watched path, the watched path itself, or a folder above it), with the system's
  // `error`. ENOSPC: the user's inotify watches, `fs.inotify.max_user_watches`, ran out, or
  // the share of them this watch may hold did; `watchLimit` is that limit as read (none where
  // it could not be read) and `share` that share (none where no share was set).
  struct Shortfall {
    std::string path;
    int error = 0;
    std::optional<std::size_t> watchLimit;
    std::optional<std::size_t> share;
    bool operator==(const Shortfall&) const = default;
  };

  PathChangeLog() = default;
  // `closelyWatched`: names of files whose every change, through whatever name, its reader
  // needs to hear of (a file that searches within a pass follow through a branch): the
  // watcher watches each such file itself, as it does a file with more than one name, so that
  // a branch, whose takes do without the watcher's look for names made elsewhere, hears of them
  // all the same.
  explicit PathChangeLog(std::set<std::string> closelyWatched) : closelyWatched_(std::move(closelyWatched)) {}
  // Fixed at construction; read from any thread.
  bool watchesClosely(const std::string& name) const { return closelyWatched_.contains(name); }
  PathChangeLog(const PathChangeLog&) = delete;
  PathChangeLog& operator=(const PathChangeLog&) = delete;
  ~PathChangeLog();

  // Yields what was logged since the last take and starts afresh.
  Changes take();
  // The same for a reader that holds the folder watched itself, open, having seen that it was
  // the one watched after it branched: where the path leads now is not looked at (a look costs
  // as much as the rest of a take), as the watch stays on that very folder until it is set up
  // again, which a take tells.
  Changes takeOfHeldFolder();
  // Whether the watch is on the path itself with every folder below watched, as things stand
  // now (never before a watcher armed, nor once it stopped): a job that is not woken by changes
  // it cannot see looks for them itself while this is false. Takes nothing.
  bool watchesAll();
  // Whether a take now would name a change or not be whole; takes nothing.
  bool holdsChanges();
  // Has the watcher look at every file below the path for what no watch tells it (a name made
  // elsewhere for a file of one name, see PathWatcher); what it finds is named by the takes
  // after it, and the file is watched from then. It costs a look at every file, so it belongs
  // with a check of every file; it returns without waiting for the look, and no take waits for
  // it either, however long it takes.
  void lookEverywhere();
  // Why the watch is short of what it should watch, as the watcher last told it (see
  // `Shortfall`); none while it watches all, and none where the watcher told no reason. Its
  // reader, which logs where the watcher's host does not, names it to the user.
  std::optional<Shortfall> shortfall();
  // Whether the watched path still leads to the folder watched; when not, the watcher sets its
  // watch up again (a change, so that a run follows) and the next take is not whole.
  bool recheck();
  // A log of its own for another reader of this log's watch: from now on it hears every change
  // this one hears and asks the same watcher, and a take from either leaves the other as it was.
  // It starts as a log just taken whose watch stands as this one's does once the watcher logged
  // what it was told before (on the path or not, every folder below watched or not). Kept only while its
  // reader holds it; once this log is let go, its branches are never whole again.
  std::shared_ptr<PathChangeLog> branch();

  // --- the watcher's side ---
  // What the log asks of the watcher that fills it, from any thread.
  struct Watcher {
    std::function<bool()> unlogged;  // events wait that it has not logged yet
    std::function<bool()> astray;    // the path leads to another folder than the one watched
    std::function<void()> rearm;     // set the watch up again soon, on the watcher's own thread
    // Look soon for what no watch tells (a file that gained a name elsewhere), logging what it
    // finds as it finds it, without holding up a take; none where the watcher needs no look.
    std::function<void()> sweep;
  };
  void changed(std::string path);
  void overflowed();
  // The watch was (re)armed: on the path itself or not. `again`: it was armed before, so
  // changes may have gone unseen in between. Every folder below is watched until `unwatched`.
  void armed(bool onPath, bool again);
  // A folder below the path could not be watched: no take is whole until the next arming.
  // `why`: what was refused first, told until the next arming.
  void unwatched(std::optional<Shortfall> why = std::nullopt);
  // The watcher to ask; none once it stops. Never asked after the call that clears it returns.
  // With none, nothing is watched: no take is whole until a watcher arms on the path again.
  void follow(std::optional<Watcher> watcher);

 private:
  Changes take(bool lookAtPath);
  bool catchUp();
  // Asks the watcher to set its watch up again when its path leads elsewhere, or `always`;
  // true when the path led elsewhere.
  bool askRearm(bool always);
  // Calls `call` on each branch still held, forgetting those let go; under `mutex_`.
  template <typename F>
  void forEachBranch(F&& call);

  // Locked in this order, a log before its branches: followMutex_, mutex_.
  std::mutex followMutex_;
  std::optional<Watcher> watcher_;
  std::mutex mutex_;
  // Every watcher-side call reaches each branch still held, under `mutex_` (under
  // `followMutex_` as well for `follow`), so a branch never misses one made after it.
  std::vector<std::weak_ptr<PathChangeLog>> branches_;
  std::set<std::string> paths_;
  bool overflowed_ = false;
  bool rearmed_ = false;
  bool onPath_ = false;
  bool offPathSince_ = true;
  bool unwatched_ = false;
  bool unwatchedSince_ = false;
  std::optional<Shortfall> shortfall_;
  bool branch_ = false;
  const std::set<std::string> closelyWatched_{};
};

}  // namespace vostrelle::files
