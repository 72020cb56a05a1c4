#include "daemon/path_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "daemon/cancel_fd.h"
#include "daemon/daemon_tags.h"
#include "diagnostics/diagnostics.h"

namespace vostrelle::daemon {

namespace {

namespace fs = std::filesystem;
using diagnostics::Diagnostics;
using diagnostics::LogLevel;
using SteadyClock = std::chrono::steady_clock;

// The watched directory itself follows a symbolic link, as a notes folder often is one (into
// a synced or encrypted folder); below it links are not followed, so that no link leads the
// watch out of the tree or round in a loop.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kTreeMask = kRootMask | IN_DONT_FOLLOW;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A file below the path, watched itself: what is done to it through a name elsewhere.
constexpr std::uint32_t kNamedFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

}  // namespace

struct PathWatcher::State {
  std::string path;
  ChangeCallback callback;
  std::chrono::milliseconds latency;
  std::shared_ptr<files::PathChangeLog> log;
  AddWatch addWatchTo;
  int inotifyFd = -1;
  // True while the path itself is watched; false while its nearest ancestor stands in.
  bool watchingTarget = false;
  std::map<int, std::string> watches;
  // Every file below the path is watched itself as well as through its folder: the kernel
  // tells a write made through another name of a file (a hard link elsewhere, below the path or
  // outside it), and the making of such a name, to the file's own watch alone. By watch: the
  // file's names below the path, each in its watched folder with the inode it named when last
  // looked at. A name that no longer leads to that inode is dropped when the file is next told
  // of, and a file left with no name below the path is no longer watched.
  struct FileName {
    int folder;
    std::string name;
    ino_t inode;
  };
  std::unordered_map<int, std::vector<FileName>> files;
  // Files found while folders are being watched, watched once every folder is: a watch limit
  // reached is then reached by files, which cost less to leave unwatched than folders.
  std::vector<std::pair<int, std::string>> filesToWatch;
  bool fileRefusalTold = false;
  // What the system refused a watch: folders below the path, by path, and files with other
  // names, by watched folder and name. The log hears that every folder is watched only while
  // both are empty. Cleared with the watches; tried again alone, the watches in place kept,
  // when the log asks while the path still leads to the folder watched, so that a retry misses
  // no change made meanwhile.
  std::vector<std::string> refusedFolders;
  std::vector<std::pair<int, std::string>> refusedFiles;
  bool arming = false;
  // The folder the path led to when the watch was armed on it (device and inode, links
  // followed): the watch is on that folder, wherever the path leads later, so a path that
  // leads elsewhere now (a link pointed anew, a folder mounted over it) wants the watch set up
  // again. Written by the watcher's thread, read by any.
  std::atomic<bool> armedOnTarget{false};
  std::atomic<std::uint64_t> armedDevice{0};
  std::atomic<std::uint64_t> armedInode{0};
  // Readable when the watch is to be set up again (`requestRearm`).
  int rearmFd = -1;
  // The mount table, which polls as changed when a file system is mounted or unmounted: a mount
  // over the path or below it hides the folders watched, so the watch is set up again.
  int mountsFd = -1;
  std::unique_ptr<CancelFd> cancel;
  std::jthread thread;
  // True from the poll that saw events until they are all logged.
  std::atomic<bool> reading{false};

  ~State() {
    unfollow();
    // The thread first, while the descriptors it polls are still open.
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (rearmFd >= 0) ::close(rearmFd);
    if (mountsFd >= 0) ::close(mountsFd);
  }

  bool astray() const {
    if (!armedOnTarget.load()) return false;  // the path is awaited: its coming is told
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return true;
    return static_cast<std::uint64_t>(info.st_dev) != armedDevice.load() ||
           static_cast<std::uint64_t>(info.st_ino) != armedInode.load();
  }

  void requestRearm() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(rearmFd, &one, sizeof one);
  }

  // Whether events wait that the log does not hold yet: still queued, or being read. The queue
  // is asked first: an event no longer queued was read while `reading` was already set, and
  // `reading` stays set until it is logged. Asked the other way round, a read that begins in
  // between empties the queue after `reading` was found clear, and its events are missed.
  bool unlogged() const {
    int queued = 0;
    if (::ioctl(inotifyFd, FIONREAD, &queued) == 0 && queued > 0) return true;
    return reading.load();
  }

  void unfollow() {
    if (log) log->follow(std::nullopt);
  }

  void clearWatches() {
    for (const auto& [wd, dir] : watches) ::inotify_rm_watch(inotifyFd, wd);
    watches.clear();
    for (const auto& [wd, names] : files) ::inotify_rm_watch(inotifyFd, wd);
    files.clear();
    filesToWatch.clear();
    refusedFolders.clear();
    refusedFiles.clear();
  }

  bool refused() const { return !refusedFolders.empty() || !refusedFiles.empty(); }

  int watchOf(const std::string& at, std::uint32_t mask) {
    return addWatchTo ? addWatchTo(inotifyFd, at.c_str(), mask)
                      : ::inotify_add_watch(inotifyFd, at.c_str(), mask);
  }

  int addWatch(const std::string& dir, std::uint32_t mask) {
    const int wd = watchOf(dir, mask);
    if (wd >= 0) watches[wd] = dir;
    return wd;
  }

  void addChildren(int folder, const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      const auto type = it->symlink_status(typeError).type();
      if (type == fs::file_type::directory) {
        addSubtree(it->path().string());
      } else if (type == fs::file_type::regular) {
        filesToWatch.emplace_back(folder, it->path().filename().string());
      }
    }
  }

  void watchFilesFound() {
    auto found = std::move(filesToWatch);
    filesToWatch.clear();
    for (const auto& [folder, name] : found) watchFile(folder, name);
  }

  // Watches the file `name` of the watched folder `folder`, when it is a plain file. One that
  // cannot be watched is still told of through its folder; with other names, writes through
  // them go unseen, so the log is not whole while it is so. With none, only a name made for it
  // elsewhere later goes unseen, which the full check finds.
  void watchFile(int folder, const std::string& name) {
    const auto dir = watches.find(folder);
    if (dir == watches.end()) return;
    const std::string file = dir->second + "/" + name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int wd = watchOf(file, kNamedFileMask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return;
      if (info.st_nlink > 1) {
        refusedFiles.emplace_back(folder, name);
        if (log && !arming) log->unwatched();
      }
      if (!fileRefusalTold && Diagnostics::isEnabled(LogLevel::WARNING))
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "cannot watch " + file + ": " + errnoText(error) +
                              "; a name made for a file elsewhere is found by the next full check");
      fileRefusalTold = true;
      return;
    }
    // The same file under another name is the same watch.
    auto& names = files[wd];
    for (auto& known : names) {
      if (known.folder == folder && known.name == name) {
        known.inode = info.st_ino;
        return;
      }
    }
    names.push_back({folder, name, info.st_ino});
  }

  // Logs the names below the path of the file watched as `file` that still lead to it; forgets
  // the others, and the file once it has none.
  void fileChanged(std::unordered_map<int, std::vector<FileName>>::iterator file) {
    auto& names = file->second;
    std::erase_if(names, [&](const FileName& known) {
      const auto dir = watches.find(known.folder);
      if (dir == watches.end()) return true;
      const std::string at = dir->second + "/" + known.name;
      struct stat info {};
      if (::lstat(at.c_str(), &info) != 0 || info.st_ino != known.inode) return true;
      if (log) log->changed(at);
      return false;
    });
    if (names.empty()) {
      ::inotify_rm_watch(inotifyFd, file->first);
      files.erase(file);
    }
  }

  // A directory below the root that cannot be watched (unreadable, or past the system's
  // watch limit) is skipped with a warning: the rest of the tree still deserves its watch.
  // One that is already gone needs none.
  void addSubtree(const std::string& dir) {
    const int wd = addWatch(dir, kTreeMask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return;
      // Its changes go unseen: the log is not whole while it is so.
      refusedFolders.push_back(dir);
      if (log && !arming) log->unwatched();
      if (Diagnostics::isEnabled(LogLevel::WARNING))
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "cannot watch " + dir + ": " + errnoText(error));
      return;
    }
    addChildren(wd, dir);
  }

  bool addRoot() {
    const int wd = addWatch(path, kRootMask);
    if (wd < 0) return false;
    addChildren(wd, path);
    watchFilesFound();
    return true;
  }

  // Watches the path when it exists, else its nearest existing ancestor, and tells the log.
  // Returns false when not even an ancestor could be watched.
  bool arm(bool again) {
    fileRefusalTold = false;
    arming = true;
    const bool armed = armOnce();
    arming = false;
    armedOnTarget = armed && watchingTarget;
    if (log) {
      log->armed(armed && watchingTarget, again);
      if (refused()) log->unwatched();
    }
    return armed;
  }

  // Asks the system again for the watches it refused; true when there were any. Once it grants
  // them all, the log hears that every folder is watched, with nothing missed by the retry.
  bool retryRefused() {
    if (!refused()) return false;
    auto folders = std::move(refusedFolders);
    auto namedFiles = std::move(refusedFiles);
    refusedFolders.clear();
    refusedFiles.clear();
    fileRefusalTold = false;
    arming = true;
    for (const auto& dir : folders) addSubtree(dir);
    watchFilesFound();
    for (const auto& [folder, name] : namedFiles) watchFile(folder, name);
    arming = false;
    if (log) {
      if (refused()) {
        log->unwatched();
      } else {
        log->armed(true, false);
      }
    }
    return true;
  }

  bool armOnce() {
    clearWatches();
    for (int attempt = 0; attempt < 64; ++attempt) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) {
        watchingTarget = true;
        // Taken before the watch is added: a path that moves on in between reads as astray.
        armedDevice = static_cast<std::uint64_t>(info.st_dev);
        armedInode = static_cast<std::uint64_t>(info.st_ino);
        if (S_ISDIR(info.st_mode)) {
          if (addRoot()) return true;
        } else if (addWatch(path, kFileMask) >= 0) {
          return true;
        }
        // It went away between stat and the watch: look again.
        clearWatches();
        continue;
      }
      watchingTarget = false;
      fs::path ancestor = fs::path(path).parent_path();
      bool watched = false;
      while (true) {
        const std::string dir = ancestor.empty() ? "." : ancestor.string();
        if (addWatch(dir, kAncestorMask) >= 0) {
          watched = true;
          break;
        }
        if (ancestor.empty() || ancestor == ancestor.root_path()) break;
        ancestor = ancestor.parent_path();
      }
      if (!watched) return false;
      // The path may have appeared before the ancestor's watch was in place.
      if (::access(path.c_str(), F_OK) != 0) return true;
      clearWatches();
    }
    return false;
  }

  // Reads what inotify has; true when it amounts to a change below the path.
  bool drain() {
    alignas(struct inotify_event) char buffer[16384];
    bool changed = false;
    bool rearm = false;
    while (true) {
      const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          changed = true;
          rearm = true;
          if (log) log->overflowed();
          continue;
        }
        if (const auto file = files.find(event->wd); file != files.end()) {
          if (event->mask & IN_IGNORED) {
            files.erase(file);
          } else {
            changed = true;
            fileChanged(file);
          }
          continue;
        }
        if (event->mask & IN_IGNORED) {
          watches.erase(event->wd);
          if (watches.empty()) rearm = true;
          continue;
        }
        if (!watchingTarget) {
          rearm = true;  // something appeared or went on the way to the path
          continue;
        }
        changed = true;
        if (log) {
          auto it = watches.find(event->wd);
          if (it == watches.end()) {
            log->overflowed();  // an event of a watch already dropped: where is not known
          } else {
            log->changed(event->len > 0 ? it->second + "/" + event->name : it->second);
          }
        }
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          auto it = watches.find(event->wd);
          if (it != watches.end() && it->second == path) rearm = true;
        }
        if (event->len == 0 || !watches.contains(event->wd)) continue;
        if (event->mask & IN_ISDIR) {
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
            addSubtree(watches[event->wd] + "/" + event->name);
            watchFilesFound();
          } else if (event->mask & IN_MOVED_FROM) {
            // Its watches now follow a directory outside the path.
            rearm = true;
          }
        } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          watchFile(event->wd, event->name);
        }
      }
    }
    if (rearm) {
      const bool wasTarget = watchingTarget;
      arm(true);
      if (watchingTarget && !wasTarget) changed = true;  // the path appeared
    }
    return changed;
  }

  void loop(const std::stop_token& stop) {
    bool pending = false;
    auto lastDelivery = SteadyClock::now() - latency;
    while (!stop.stop_requested()) {
      int timeout = -1;
      if (pending) {
        const auto due = lastDelivery + latency;
        const auto now = SteadyClock::now();
        if (now >= due) {
          callback();
          lastDelivery = now;
          pending = false;
        } else {
          timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        }
      }
      struct pollfd fds[4] = {
          {inotifyFd, POLLIN, 0}, {cancel->fd(), POLLIN, 0}, {rearmFd, POLLIN, 0}, {mountsFd, POLLPRI, 0}};
      const int ready = ::poll(fds, 4, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (ready > 0 && fds[0].revents) {
        reading = true;
        if (drain()) pending = true;
        reading = false;
      }
      bool again = (fds[3].revents & (POLLPRI | POLLERR)) != 0;
      bool retry = false;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(rearmFd, &count, sizeof count);
        // The log asks when the path leads elsewhere, or when something was refused a watch:
        // that alone is tried again while the path still leads to the folder watched.
        if (!watchingTarget || astray()) {
          again = true;
        } else {
          retry = true;
        }
      }
      if (retry && !again && retryRefused()) {
        // What changed where no watch was is not known: a change, so that a run follows and
        // finds the log not whole.
        pending = true;
      }
      if (again) {
        // What changed in between is not known: a change, which the log says it cannot name.
        arm(true);
        pending = true;
      }
    }
  }
};

PathWatcher::PathWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

PathWatcher::~PathWatcher() {
  stop();
}

std::shared_ptr<PathWatcher> PathWatcher::start(std::string path, ChangeCallback callback,
                                                std::chrono::milliseconds latency,
                                                std::shared_ptr<files::PathChangeLog> log,
                                                AddWatch addWatch) {
  auto state = std::make_unique<State>();
  state->addWatchTo = std::move(addWatch);
  state->path = std::move(path);
  state->callback = std::move(callback);
  state->latency = latency;
  state->log = std::move(log);
  state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->rearmFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The mount table as this thread sees it, the one the watcher's thread will see; without it
  // mounts are found only when a take finds the path leading elsewhere.
  state->mountsFd = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (state->inotifyFd < 0 || state->rearmFd < 0 || !state->arm(false))
    throw StateError("FSEventStreamCreate failed for " + state->path);
  try {
    state->cancel = std::make_unique<CancelFd>();
    State* raw = state.get();
    state->thread = std::jthread([raw](std::stop_token stop) { raw->loop(stop); });
  } catch (const std::exception&) {
    throw StateError("FSEventStreamStart failed for " + state->path);
  }
  state->cancel->follow(state->thread.get_stop_token());
  if (state->log) {
    State* raw = state.get();
    state->log->follow(files::PathChangeLog::Watcher{
        [raw] { return raw->unlogged(); }, [raw] { return raw->astray(); }, [raw] { raw->requestRearm(); }});
  }
  return std::shared_ptr<PathWatcher>(new PathWatcher(std::move(state)));
}

void PathWatcher::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->unfollow();
  state_->thread.request_stop();
  // The loop wakes on its cancel descriptor at once; the callback only offers to a channel.
  state_->thread.join();
}

PathWatchFactory inotifyPathWatchFactory() {
  return [](const std::string& path, ChangeCallback callback,
            const std::shared_ptr<files::PathChangeLog>& log) -> StopOperation {
    auto watcher = PathWatcher::start(path, std::move(callback), PathWatcher::defaultLatency, log);
    return [watcher] { watcher->stop(); };
  };
}

}  // namespace vostrelle::daemon
