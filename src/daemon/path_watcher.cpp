#include "daemon/path_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/descriptor.h"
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

// The user's watch limit as the file at `path` states it; none where it cannot be read.
std::optional<std::size_t> readWatchLimit(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::size_t limit = 0;
  const auto [end, error] = std::from_chars(text, text + n, limit);
  if (error != std::errc() || end == text) return std::nullopt;
  return limit;
}

// A watched folder opened to be listed. Without its access time updated where the system
// allows (the owner's folders): an update waits for the file system's journal, which a busy
// disk holds up, and a take of the change log after a look waits for the listing.
DirectoryStream openFolderToList(const std::string& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return DirectoryStream(std::move(fd));
}

}  // namespace

struct PathWatcher::State {
  std::string path;
  ChangeCallback callback;
  std::chrono::milliseconds latency;
  std::shared_ptr<files::PathChangeLog> log;
  AddWatch addWatchTo;
  std::string watchLimitPath;
  // How many watches this watcher may hold (see `PathWatcher::kWatchShare`), read again at
  // each arming; none where the limit cannot be read, and the system alone refuses.
  std::optional<std::size_t> budget;
  // The user's watch limit as read at that arming; none where it could not be read.
  std::optional<std::size_t> limit;
  // What the system refused first since the watch was last set up (a refusal for want of
  // watches before any other), for the log to tell its reader, which may log where this
  // watcher's host does not.
  std::optional<files::PathChangeLog::Shortfall> shortfall;
  // Whether a refusal for want of watches was told since the watch was last whole, so that
  // it is told once for as long as it lasts, not at every retry.
  bool budgetTold = false;
  Descriptor inotifyFd;
  // True while the path itself is watched; false while its nearest ancestor stands in.
  bool watchingTarget = false;
  // False while neither the path nor an ancestor could be watched: asked for again whole when
  // the log asks.
  bool armedAny = false;
  bool unarmedTold = false;
  // True during the walk of an arming, which meets every name below the path of each file.
  bool walking = false;
  std::map<int, std::string> watches;
  // A folder's watch tells what is done to its files through their names in it, but not what
  // is done through a name elsewhere (a hard link in another folder, below the path or
  // outside it): the kernel tells that to the file's own watch alone. So a file with more
  // than one name is watched itself too, and one with one name is not, which keeps the
  // watches in proportion to the folders. By watch: the file's names below the path, each in
  // its watched folder with the inode it named when last looked at. A name that no longer
  // leads to that inode is dropped when the file is next told of, and a file left with no
  // name below the path is no longer watched. A file that gains a name below the path is
  // watched from then, and its other names below the path are looked for among the names met
  // in the watched folders (`namesMet`). A name made outside the path for a file that had one name is told to
  // no watch of ours: the log's reader has every file looked at for it (`sweep`) when it asks.
  struct FileName {
    int folder;
    std::string name;
    ino_t inode;
  };
  std::unordered_map<int, std::vector<FileName>> files;
  // Every plain file's name the watcher met in a watched folder (at the walk, or made or moved
  // in since), by the file it named then, so that the other names of a file that gains one are
  // found among its own names rather than by listing every folder. A name goes when its folder
  // tells it gone or its folder's watch goes, so the index holds the names below the path that
  // each watched folder last told of; one that leads elsewhere since is passed over when looked
  // at, as a listing would pass it over.
  struct FileId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 31 +
                                        static_cast<std::uint64_t>(id.device));
    }
  };
  using NameIndex = std::map<std::pair<int, std::string>, FileId>;
  NameIndex namesMet;
  std::unordered_multimap<FileId, NameIndex::const_iterator, FileIdHash> namesOfFile;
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
  std::set<std::pair<int, std::string>> refusedFiles;
  bool arming = false;
  // The folder the path led to when the watch was armed on it (device and inode, links
  // followed): the watch is on that folder, wherever the path leads later, so a path that
  // leads elsewhere now (a link pointed anew, a folder mounted over it) wants the watch set up
  // again. Written by the watcher's thread, read by any.
  std::atomic<bool> armedOnTarget{false};
  std::atomic<std::uint64_t> armedDevice{0};
  std::atomic<std::uint64_t> armedInode{0};
  // Readable when the watch is to be set up again (`requestRearm`).
  Descriptor rearmFd;
  // Readable when the log asks for a sweep (`requestSweep`): every file below the path looked
  // at for a name it gained elsewhere since it was last looked at, which no watch tells of.
  Descriptor sweepFd;
  // How many times the watch was set up: a sweep under way when it is set up again is over.
  std::uint64_t armings = 0;
  // The files watched afresh since it was cleared, by watch (see `sweep`).
  std::vector<int> freshFiles;
  // The mount table, which polls as changed when a file system is mounted or unmounted: a mount
  // over the path or below it hides the folders watched, so the watch is set up again.
  Descriptor mountsFd;
  std::unique_ptr<CancelFd> cancel;
  std::jthread thread;
  // True from the poll that saw events until they are all logged.
  std::atomic<bool> reading{false};
  // Changes read and not told of yet, and when the callback was last called: the first change
  // after a quiet spell is told at once, later ones at most one per `latency`.
  bool pending = false;
  SteadyClock::time_point lastDelivery;

  ~State() {
    unfollow();
    // The thread first: the descriptors it polls close after it, with the members.
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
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
    [[maybe_unused]] const ssize_t n = ::write(rearmFd.get(), &one, sizeof one);
  }

  void requestSweep() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(sweepFd.get(), &one, sizeof one);
  }

  // Looks at every plain file in the watched folders: one with more than one name that is not
  // watched yet gained a name elsewhere since it was last looked at (a name below the path is
  // told by its folder), and may have been written through it; it is watched from now on and
  // logged as changed under its names below the path. A file of one name costs a look, no
  // watch. The look is long below many folders or on a slow file system: the events that come
  // meanwhile are read, logged and told of between folders, so that neither a take nor the
  // run they wake waits for it.
  void sweep() {
    if (!armedAny || !watchingTarget) return;
    const std::uint64_t armedBefore = armings;
    // False once the watch was set up again meanwhile: that walked every folder itself.
    const auto readMeanwhile = [&] {
      walking = false;
      reading = true;
      if (drain()) pending = true;
      reading = false;
      walking = true;
      tellIfDue();
      return armings == armedBefore;
    };
    freshFiles.clear();
    walking = true;
    const std::vector<std::pair<int, std::string>> folders(watches.begin(), watches.end());
    std::vector<std::pair<int, std::string>> linked;
    bool whole = true;
    for (const auto& [wd, dir] : folders) {
      if (!(whole = readMeanwhile())) break;
      if (!watches.contains(wd)) continue;
      DirectoryStream listing = openFolderToList(dir);
      if (!listing) continue;
      while (const auto* entry = listing.next()) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        struct stat info {};
        if (::fstatat(listing.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_nlink < 2) continue;
        if (refusedFiles.contains({wd, entry->d_name})) continue;
        linked.emplace_back(wd, entry->d_name);
      }
    }
    for (const auto& [folder, name] : linked) {
      if (!whole || !(whole = readMeanwhile())) break;
      watchFile(folder, name);
    }
    walking = false;
    for (const int wd : freshFiles) {
      const auto file = files.find(wd);
      if (!whole || file == files.end()) continue;
      for (const auto& known : file->second) {
        const auto dir = watches.find(known.folder);
        if (dir != watches.end() && log) log->changed(dir->second + "/" + known.name);
      }
    }
    freshFiles.clear();
  }

  // Calls the callback for the changes read since it was last called, once `latency` has passed
  // since then; answers how long until then where changes wait for it.
  std::optional<std::chrono::milliseconds> tellIfDue() {
    if (!pending) return std::nullopt;
    const auto now = SteadyClock::now();
    const auto due = lastDelivery + latency;
    if (now < due) return std::chrono::ceil<std::chrono::milliseconds>(due - now);
    callback();
    lastDelivery = now;
    pending = false;
    return std::nullopt;
  }

  // Whether events wait that the log does not hold yet: still queued, or being read. The queue
  // is asked first: an event no longer queued was read while `reading` was already set, and
  // `reading` stays set until it is logged. Asked the other way round, a read that begins in
  // between empties the queue after `reading` was found clear, and its events are missed.
  bool unlogged() const {
    int queued = 0;
    if (::ioctl(inotifyFd.get(), FIONREAD, &queued) == 0 && queued > 0) return true;
    return reading.load();
  }

  void unfollow() {
    if (log) log->follow(std::nullopt);
  }

  void clearWatches() {
    for (const auto& [wd, dir] : watches) ::inotify_rm_watch(inotifyFd.get(), wd);
    watches.clear();
    for (const auto& [wd, names] : files) ::inotify_rm_watch(inotifyFd.get(), wd);
    files.clear();
    namesMet.clear();
    namesOfFile.clear();
    filesToWatch.clear();
    refusedFolders.clear();
    refusedFiles.clear();
  }

  bool refused() const { return !refusedFolders.empty() || !refusedFiles.empty(); }

  std::size_t held() const { return watches.size() + files.size(); }

  int watchOf(const std::string& at, std::uint32_t mask) {
    if (budget && held() >= *budget) {
      errno = ENOSPC;
      return -1;
    }
    return addWatchTo ? addWatchTo(inotifyFd.get(), at.c_str(), mask)
                      : ::inotify_add_watch(inotifyFd.get(), at.c_str(), mask);
  }

  // A watch refused for want of watches (the system's, or this watcher's share of them) is
  // told once, however many folders it leaves unwatched, until the watch is whole again.
  void refusedForWant(const std::string& at) {
    if (budgetTold) return;
    budgetTold = true;
    if (!Diagnostics::isEnabled(LogLevel::WARNING)) return;
    Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                      "cannot watch " + at + " and what follows it below " + path +
                          ": no inotify watch left (fs.inotify.max_user_watches is " +
                          (limit ? std::to_string(*limit) : std::string("unknown")) +
                          ", of which this watch takes at most " +
                          (budget ? std::to_string(*budget) : std::string("what the system allows")) +
                          "); changes there are found by the check on the interval");
  }

  // Keeps what was refused for the log to tell (see `shortfall`).
  void refusal(const std::string& at, int error) {
    if (shortfall && (shortfall->error == ENOSPC || error != ENOSPC)) return;
    shortfall = files::PathChangeLog::Shortfall{at, error, error == ENOSPC ? limit : std::nullopt,
                                                error == ENOSPC ? budget : std::nullopt};
  }

  void resetBudget() {
    limit = readWatchLimit(watchLimitPath);
    if (limit) {
      budget = *limit / PathWatcher::kWatchShare;
    } else {
      budget.reset();
    }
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

  // Watches the file `name` of the watched folder `folder`, when it is a plain file with more
  // than one name or one the log watches closely. One that cannot be watched is still told of
  // through its folder, but writes through its other names go unseen, so the log is not whole
  // while it is so.
  void watchFile(int folder, const std::string& name) {
    const auto dir = watches.find(folder);
    if (dir == watches.end()) return;
    const std::string file = dir->second + "/" + name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    meet(folder, name, info);
    if (info.st_nlink < 2 && !(log && log->watchesClosely(name))) return;
    const int wd = watchOf(file, kNamedFileMask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return;
      refusedFiles.emplace(folder, name);
      refusal(file, error);
      if (log && !arming) log->unwatched(shortfall);
      if (error == ENOSPC) {
        refusedForWant(file);
      } else if (!fileRefusalTold && Diagnostics::isEnabled(LogLevel::WARNING)) {
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "cannot watch " + file + ": " + errnoText(error) +
                              "; a write through another of its names is found by the next full check");
      }
      fileRefusalTold = true;
      return;
    }
    // The same file under another name is the same watch.
    auto& names = files[wd];
    const bool known = !names.empty();
    for (auto& seen : names) {
      if (seen.folder == folder && seen.name == name) {
        seen.inode = info.st_ino;
        return;
      }
    }
    names.push_back({folder, name, info.st_ino});
    if (!known) freshFiles.push_back(wd);
    // A name made for a file after the walk: its names that were there before belong to a
    // file of one name, unwatched until now. The making changed the file for all of them. A
    // file of one name has no other to look for.
    if (!known && !walking && info.st_nlink > 1) otherNamesOf(wd, folder, name, info);
  }

  // Indexes `name` of `folder` as naming the file `info` tells of (see `namesMet`).
  void meet(int folder, const std::string& name, const struct stat& info) {
    const FileId id{info.st_dev, info.st_ino};
    auto [it, added] = namesMet.try_emplace({folder, name}, id);
    if (!added) {
      if (it->second == id) return;
      unindex(it);
      it->second = id;
    }
    namesOfFile.emplace(id, it);
  }

  // Drops the name from `namesOfFile`; the caller drops it from `namesMet`.
  void unindex(NameIndex::const_iterator name) {
    auto [from, to] = namesOfFile.equal_range(name->second);
    for (; from != to; ++from) {
      if (from->second == name) {
        namesOfFile.erase(from);
        return;
      }
    }
  }

  // A name its folder told gone (deleted, moved away), or every name of a folder gone.
  void forgetName(int folder, const std::string& name) {
    const auto it = namesMet.find({folder, name});
    if (it == namesMet.end()) return;
    unindex(it);
    namesMet.erase(it);
  }
  void forgetNamesIn(int folder) {
    auto it = namesMet.lower_bound({folder, std::string()});
    while (it != namesMet.end() && it->first.first == folder) {
      unindex(it);
      it = namesMet.erase(it);
    }
  }

  // Adds to the file watched as `wd` its names in the watched folders other than `name` of
  // `folder`, and logs them as changed.
  void otherNamesOf(int wd, int folder, const std::string& name, const struct stat& info) {
    std::vector<FileName> found;
    auto [from, to] = namesOfFile.equal_range(FileId{info.st_dev, info.st_ino});
    for (; from != to; ++from) {
      const auto& [at, otherName] = from->second->first;
      if (at == folder && otherName == name) continue;
      const auto dir = watches.find(at);
      if (dir == watches.end()) continue;
      struct stat other {};
      const std::string otherPath = dir->second + "/" + otherName;
      if (::lstat(otherPath.c_str(), &other) != 0 || other.st_ino != info.st_ino ||
          other.st_dev != info.st_dev)
        continue;
      found.push_back({at, otherName, info.st_ino});
      if (log) log->changed(otherPath);
    }
    auto& names = files[wd];
    names.insert(names.end(), found.begin(), found.end());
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
      ::inotify_rm_watch(inotifyFd.get(), file->first);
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
      refusal(dir, error);
      if (log && !arming) log->unwatched(shortfall);
      if (error == ENOSPC) {
        refusedForWant(dir);
      } else if (Diagnostics::isEnabled(LogLevel::WARNING)) {
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "cannot watch " + dir + ": " + errnoText(error));
      }
      return;
    }
    addChildren(wd, dir);
  }

  bool addRoot() {
    const int wd = addWatch(path, kRootMask);
    if (wd < 0) return false;
    walking = true;
    addChildren(wd, path);
    watchFilesFound();
    walking = false;
    return true;
  }

  // Watches the path when it exists, else its nearest existing ancestor, and tells the log.
  // Returns false when not even an ancestor could be watched.
  bool arm(bool again) {
    ++armings;
    fileRefusalTold = false;
    shortfall.reset();
    resetBudget();
    arming = true;
    const bool armed = armOnce();
    arming = false;
    armedAny = armed;
    armedOnTarget = armed && watchingTarget;
    if (armed) unarmedTold = false;
    if (!armed) {
      const int error = errno;
      clearWatches();
      refusal(path, error);
      if (!std::exchange(unarmedTold, true) && Diagnostics::isEnabled(LogLevel::WARNING))
        Diagnostics::emit(
            LogLevel::WARNING, DaemonTags::Daemon,
            "cannot watch " + path + " nor a folder above it: " + errnoText(error) +
                (error == ENOSPC ? " (no inotify watch left, fs.inotify.max_user_watches)" : "") +
                "; changes are found by the check on the interval");
    }
    if (armed && !refused()) budgetTold = false;
    if (log) {
      log->armed(armed && watchingTarget, again);
      if (!armed || refused()) log->unwatched(shortfall);
    }
    return armed;
  }

  // Asks the system again for the watches it refused; true when it granted any. Once it grants
  // them all, the log hears that every folder is watched, with nothing missed by the retry.
  bool retryRefused() {
    if (!refused()) return false;
    const std::size_t before = held();
    auto folders = std::move(refusedFolders);
    auto namedFiles = std::move(refusedFiles);
    refusedFolders.clear();
    refusedFiles.clear();
    fileRefusalTold = false;
    shortfall.reset();
    resetBudget();
    arming = true;
    for (const auto& dir : folders) addSubtree(dir);
    watchFilesFound();
    for (const auto& [folder, name] : namedFiles) watchFile(folder, name);
    arming = false;
    if (!refused()) budgetTold = false;
    if (log) {
      if (refused()) {
        log->unwatched(shortfall);
      } else {
        log->armed(true, false);
      }
    }
    return held() > before;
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
        // Refused: asking again at once would be refused again.
        if (errno != ENOENT && errno != ENOTDIR) return false;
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
      const ssize_t n = ::read(inotifyFd.get(), buffer, sizeof buffer);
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
          forgetNamesIn(event->wd);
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
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          forgetName(event->wd, event->name);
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
    lastDelivery = SteadyClock::now() - latency;
    while (!stop.stop_requested()) {
      const auto wait = tellIfDue();
      const int timeout = wait ? static_cast<int>(wait->count()) : -1;
      struct pollfd fds[5] = {{inotifyFd.get(), POLLIN, 0},
                              {cancel->fd(), POLLIN, 0},
                              {rearmFd.get(), POLLIN, 0},
                              {mountsFd.get(), POLLPRI, 0},
                              {sweepFd.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 5, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (ready > 0 && fds[0].revents) {
        reading = true;
        if (drain()) pending = true;
        reading = false;
      }
      if (fds[4].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(sweepFd.get(), &count, sizeof count);
        // Every ask made before the read is answered by this sweep.
        sweep();
      }
      bool again = (fds[3].revents & (POLLPRI | POLLERR)) != 0;
      bool retry = false;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(rearmFd.get(), &count, sizeof count);
        // The log asks when the path leads elsewhere, or when something was refused a watch:
        // that alone is tried again while the path still leads to the folder watched, and the
        // whole watch when nothing could be watched.
        if (!armedAny || !watchingTarget || astray()) {
          again = true;
        } else {
          retry = true;
        }
      }
      // A retry or arming that the system refuses again is no change: the run that asked
      // found the log not whole already, and a change would only wake a run that asks again,
      // one after another for as long as the watches stay refused.
      if (retry && !again && retryRefused()) {
        // What changed where no watch was is not known: a change, so that a run follows and
        // finds the log not whole.
        pending = true;
      }
      if (again) {
        // What changed in between is not known: a change, which the log says it cannot name.
        const bool hadAny = armedAny;
        if (arm(true) || hadAny) pending = true;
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
                                                std::shared_ptr<files::PathChangeLog> log, AddWatch addWatch,
                                                std::string watchLimitPath) {
  auto state = std::make_unique<State>();
  state->addWatchTo = std::move(addWatch);
  state->watchLimitPath = std::move(watchLimitPath);
  state->path = std::move(path);
  state->callback = std::move(callback);
  state->latency = latency;
  state->log = std::move(log);
  state->inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotifyFd) {
    // No watch at all (the user's inotify instances are used up): the log, never followed,
    // is never whole, and the job runs on its other triggers.
    const int error = errno;
    if (state->log)
      state->log->unwatched(files::PathChangeLog::Shortfall{state->path, error, std::nullopt, std::nullopt});
    if (Diagnostics::isEnabled(LogLevel::WARNING))
      Diagnostics::emit(
          LogLevel::WARNING, DaemonTags::Daemon,
          "cannot watch " + state->path + ": " + errnoText(error) +
              " (fs.inotify.max_user_instances); changes are found by the check on the interval");
    return std::shared_ptr<PathWatcher>(new PathWatcher(std::move(state)));
  }
  state->rearmFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  state->sweepFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // The mount table as this thread sees it, the one the watcher's thread will see; without it
  // mounts are found only when a take finds the path leading elsewhere.
  state->mountsFd.reset(::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!state->rearmFd || !state->sweepFd) throw StateError("FSEventStreamCreate failed for " + state->path);
  // A path that cannot be watched, not even through a folder above it, is asked for again
  // when the log asks; meanwhile the log is not whole.
  state->arm(false);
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
    state->log->follow(
        files::PathChangeLog::Watcher{[raw] { return raw->unlogged(); }, [raw] { return raw->astray(); },
                                      [raw] { raw->requestRearm(); }, [raw] { raw->requestSweep(); }});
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

PathWatchFactory inotifyPathWatchFactory(std::string watchLimitPath) {
  return [watchLimitPath](const std::string& path, ChangeCallback callback,
                          const std::shared_ptr<files::PathChangeLog>& log) -> StopOperation {
    auto watcher = PathWatcher::start(path, std::move(callback), files::kSaveTiming.watcherLatency, log,
                                      nullptr, watchLimitPath);
    return [watcher] { watcher->stop(); };
  };
}

}  // namespace vostrelle::daemon
