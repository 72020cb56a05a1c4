// Turns changes in the file system below one path into calls of a callback without
// arguments, over inotify. Every directory below the path is watched, directories that
// appear are added and those that go are dropped; a queue overflow counts as a change. A file
// below the path with more than one name is watched itself too, so that a write through
// another of its names (a hard link elsewhere, below the path or outside it) is told under its
// names below the path; a file with one name is told of through its folder alone, unless the
// change log watches its name closely (one such file a folder), so the watches stay in
// proportion to the folders. A name made outside the path for a file that had
// one is told to no watch of ours, nor are writes through it: the change log's look at every
// file below the path (`PathChangeLog::lookEverywhere`), which its reader asks for where it
// looks at every file itself, finds such a file, watches it from then and logs it as changed.
// Such a name and edit wake no run by themselves, then. A take looks at no file: its cost
// follows the changes, not the files below the path.
//
// Watches come out of one budget per user, `fs.inotify.max_user_watches`, which the user's
// editors, file managers and indexers draw on too: a watcher holds at most a `kWatchShare`th
// of it. What is refused a watch, for want of one or for want of permission, is told of with
// a warning and leaves the change log not whole while it is so (the daemon then checks on its
// interval); the log hears what was refused and why, for a reader that logs where the
// diagnostics core has no sink. A path that cannot be watched at all, nor any folder above it,
// is no failure.
// The path may be a symbolic link to a directory; links below it are not followed. What was
// refused a watch is asked for again when the change log asks for the watch to be set up
// again while the path still leads to the folder watched; the watches in place stay, so that
// no change is missed meanwhile, and a retry the system refuses again is no change.
// A path that does not exist yet is awaited by watching its nearest
// existing ancestor, and its appearance counts as a change. The watch is on the folders the
// path led to when it was set up; it is set up again, which counts as a change, when a file
// system is mounted or unmounted and when the change log finds the path leading to another
// folder. Deliveries come from the watcher's own thread, the
// first change after a quiet spell at once and after that at most one per latency period.
// The callback must not block. A change log, when given, hears which paths changed before the
// callback is called for them, and whether the watch overflowed or was set up again.
//
// Thread-safety: stop may be called from any thread but the watcher's own; after it returns
// the callback is not called again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "fs/path_change_log.h"
#include "fs/save_timing.h"

namespace vostrelle::daemon {

using ChangeCallback = std::function<void()>;
using StopOperation = std::function<void()>;
// Starts watching a path and yields the operation that stops it; `log`, when not null, is
// filled as the watch goes (see files::PathChangeLog). Made from an operation of the path and the
// callback alone, it leaves the log as it is: never armed, so never whole.
class PathWatchFactory {
 public:
  using Watch = std::function<StopOperation(const std::string& path, ChangeCallback callback,
                                            const std::shared_ptr<files::PathChangeLog>& log)>;

  PathWatchFactory() = default;
  template <typename F>
  requires std::is_invocable_r_v < StopOperation, F&, const std::string&, ChangeCallback,
      const std::shared_ptr<files::PathChangeLog>
  & > PathWatchFactory(F watch) : watch_(std::move(watch)) {}
  template <typename F>
  requires(!std::is_invocable_v<F&, const std::string&, ChangeCallback,
                                const std::shared_ptr<files::PathChangeLog>&> &&
           std::is_invocable_r_v<StopOperation, F&, const std::string&, ChangeCallback>)
      PathWatchFactory(F watch)
      : watch_([watch = std::move(watch)](const std::string& path, ChangeCallback callback,
                                          const std::shared_ptr<files::PathChangeLog>&) mutable {
          return watch(path, std::move(callback));
        }) {}

  StopOperation operator()(const std::string& path, ChangeCallback callback,
                           const std::shared_ptr<files::PathChangeLog>& log = nullptr) const {
    return watch_(path, std::move(callback), log);
  }
  explicit operator bool() const { return static_cast<bool>(watch_); }

 private:
  Watch watch_;
};

class PathWatcher {
 public:
  // The share of the user's watch limit one watcher may hold: a quarter, which leaves three
  // quarters to the user's other programs and to another daemon of the same user.
  static constexpr std::size_t kWatchShare = 4;
  static constexpr const char* kWatchLimitPath = "/proc/sys/fs/inotify/max_user_watches";
  // How a watch is asked of the system: `inotify_add_watch`, unless a test stands in for it.
  using AddWatch = std::function<int(int inotify, const char* path, std::uint32_t mask)>;

  // `watchLimitPath`: where the user's watch limit is read. Throws StateError
  // "FSEventStreamCreate failed for <path>" when the watcher's own descriptors cannot be made
  // and "FSEventStreamStart failed for <path>" when its thread cannot start; a path that cannot
  // be watched is no failure (see above).
  static std::shared_ptr<PathWatcher> start(
      std::string path, ChangeCallback callback,
      std::chrono::milliseconds latency = files::kSaveTiming.watcherLatency,
      std::shared_ptr<files::PathChangeLog> log = nullptr, AddWatch addWatch = nullptr,
      std::string watchLimitPath = kWatchLimitPath);
  ~PathWatcher();
  PathWatcher(const PathWatcher&) = delete;
  PathWatcher& operator=(const PathWatcher&) = delete;

  void stop();

 private:
  struct State;
  explicit PathWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The factory the host hands to the job runtime; its watchers read the user's watch limit at
// `watchLimitPath`.
PathWatchFactory inotifyPathWatchFactory(std::string watchLimitPath = PathWatcher::kWatchLimitPath);

}  // namespace vostrelle::daemon
