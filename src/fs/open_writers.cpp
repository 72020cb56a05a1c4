#include "fs/open_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "fs/native_files.h"

namespace vostrelle::files {

namespace {

// A writer that opens a file in the moment a read lease is held on it makes the kernel tell the
// lease holder by SIGIO, which would end the process; nothing here asks for that signal.
void ignoreLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
  });
}

// Who a process is to the file permissions: its file-system user and group, and its other groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  // Whether the permission bits of `st` let it write the file; privilege (root's) not counted.
  bool mayWrite(const struct stat& st) const {
    if (uid == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
    if (gid == st.st_gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
      return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
  }
};

// The credentials of the process whose "/proc" folder is open as `process`, from its "status";
// none when it is gone.
std::optional<Credentials> credentialsOf(int process) {
  const Descriptor fd(::openat(process, "status", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // "Uid:\treal\teffective\tsaved\tfile-system", the same for "Gid:", then "Groups:\t...".
  const auto field = [&](const std::string& name) -> std::vector<unsigned long> {
    const auto at = text.find("\n" + name);
    if (at == std::string::npos) return {};
    const auto start = at + 1 + name.size(), end = text.find('\n', start);
    std::istringstream values(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::vector<unsigned long> out;
    for (unsigned long value; values >> value;) out.push_back(value);
    return out;
  };
  const auto uids = field("Uid:"), gids = field("Gid:"), groups = field("Groups:");
  if (uids.size() < 4 || gids.size() < 4) return std::nullopt;
  Credentials out{static_cast<uid_t>(uids[3]), static_cast<gid_t>(gids[3]), {}};
  for (const auto group : groups) out.groups.push_back(static_cast<gid_t>(group));
  return out;
}

// What one look over the descriptors of every process saw: the files (device, inode) open for
// writing in the processes it could look into, and the credentials of those it could not.
struct WriterScan {
  std::chrono::system_clock::time_point takenAt;  // before the look began
  std::set<std::pair<std::uint64_t, std::uint64_t>> writing;
  std::vector<Credentials> unseen;
  bool blind = false;  // no process could be looked into: any may write
};

WriterScan scanWriters() {
  WriterScan scan{std::chrono::system_clock::now(), {}, {}};
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A descriptor of its own for the listing, which closes it.
  DirectoryStream processes(Descriptor(proc ? ::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0) : -1));
  if (!processes) {
    scan.blind = true;
    return scan;
  }
  while (const dirent* entry = processes.next()) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const Descriptor process(::openat(proc.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) continue;
    DirectoryStream descriptors(
        Descriptor(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!descriptors) {
      // Not ours to look into (another user's): it may write what its credentials let it.
      if (errno != ENOENT) {
        if (auto credentials = credentialsOf(process.get())) scan.unseen.push_back(std::move(*credentials));
      }
      continue;
    }
    while (const dirent* descriptor = descriptors.next()) {
      if (descriptor->d_name[0] == '.') continue;
      // The link's own mode tells how the descriptor was opened: writable where it is.
      struct stat link {};
      struct stat target {};
      if (::fstatat(descriptors.fd(), descriptor->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
          (link.st_mode & S_IWUSR) == 0)
        continue;
      if (::fstatat(descriptors.fd(), descriptor->d_name, &target, 0) == 0 && S_ISREG(target.st_mode))
        scan.writing.emplace(static_cast<std::uint64_t>(target.st_dev),
                             static_cast<std::uint64_t>(target.st_ino));
    }
  }
  return scan;
}

std::chrono::system_clock::time_point changeTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// Who a look over every process's descriptors says may have the file open for writing.
enum class Writers {
  None,    // no process it could look into has, and none it could not may write the file
  Seen,    // a process has it open for writing, or no process could be looked into
  Unseen,  // none it looked into has, but one it could not look into may write the file
};

// That look for the file `st`. Where `fresh` is not asked for, the last look serves while it is
// younger than a second and began after the file last changed, so that a pass reading many notes
// looks once: a writer that opened the file since has written nothing yet, so what is read of it
// is a save that was whole, and a write over it looks afresh. A look that saw a writer is taken
// again.
Writers writersOf(const struct stat& st, bool fresh) {
  static std::mutex guard;
  static std::optional<WriterScan> last;
  // File times come from a clock that may lag the one read here by a tick.
  constexpr auto kTick = std::chrono::milliseconds(20);
  const auto changed = changeTimeOf(st);
  const std::pair<std::uint64_t, std::uint64_t> file{static_cast<std::uint64_t>(st.st_dev),
                                                     static_cast<std::uint64_t>(st.st_ino)};
  std::lock_guard lock(guard);
  const auto now = std::chrono::system_clock::now();
  if (fresh || !last || changed + kTick >= last->takenAt || now - last->takenAt >= std::chrono::seconds(1) ||
      now < last->takenAt || last->writing.contains(file))
    last = scanWriters();
  if (last->blind || last->writing.contains(file)) return Writers::Seen;
  const bool unseen = std::any_of(last->unseen.begin(), last->unseen.end(),
                                  [&](const Credentials& credentials) { return credentials.mayWrite(st); });
  return unseen ? Writers::Unseen : Writers::None;
}

// Saves told by watches on the folders of files whose writers neither a lease nor a look over
// the processes can tell (files of another member of a group, whose processes are not ours to
// look into). The kernel tells a folder's watch of every write to a file in it (a truncating
// open among them) and of every close of a descriptor opened for writing, whoever's process
// makes them; so a file written to and not closed since is a save under way. The watch is set
// on a folder the first time one of its files is asked about and kept from then on.
//
// What a watch cannot tell: changes made before it began (a file last changed before then, or
// when its queue overflowed, counts as saved only once it has been left alone for
// `kUnwatchedQuiet`, and so does a file whose folder could not be watched); a writer that opened
// the file and has not written yet (what is read is the save before, whole, but a write over the
// file before that writer writes loses its save); a second descriptor still open after another
// that wrote was closed; and writes made from other machines to a network file system, which no
// look over this machine's processes sees either. It holds at most `kMaxFolders` folders, out of
// the user's watch budget.
class SaveWatch {
 public:
  static constexpr auto kUnwatchedQuiet = std::chrono::seconds(30);
  static constexpr std::size_t kMaxFolders = 256;

  static SaveWatch& instance() {
    static SaveWatch watch;
    return watch;
  }

  // What the watch knows of the file `name`, as `st`, in the folder open as `directory`.
  enum class Seen {
    Saving,   // written to and not closed since
    Saved,    // seen since before its last change, or left alone long enough
    Unknown,  // changed lately, before any watch of its folder began
  };
  Seen look(int directory, const std::string& name, const struct stat& st) {
    struct stat folderStat {};
    if (::fstat(directory, &folderStat) != 0) return unwatched(st);
    const Key key{static_cast<std::uint64_t>(folderStat.st_dev),
                  static_cast<std::uint64_t>(folderStat.st_ino)};
    std::lock_guard lock(mutex_);
    drain();
    auto found = folders_.find(key);
    if (found == folders_.end()) {
      found = watch(directory, key);
      if (found == folders_.end()) return unwatched(st);
    }
    const Folder& folder = found->second;
    if (folder.saving.contains(name)) return Seen::Saving;
    // File times come from a clock that may lag the one read here by a tick.
    constexpr auto kTick = std::chrono::milliseconds(20);
    if (changeTimeOf(st) >= folder.since + kTick) return Seen::Saved;
    return unwatched(st);
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // a folder's device and inode
  struct Folder {
    int watch = -1;
    std::chrono::system_clock::time_point since;  // before the watch began
    std::set<std::string> saving;                 // names written to and not closed since
  };

  SaveWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  static Seen unwatched(const struct stat& st) {
    const auto age = std::chrono::system_clock::now() - changeTimeOf(st);
    return age >= kUnwatchedQuiet || age < -kUnwatchedQuiet ? Seen::Saved : Seen::Unknown;
  }

  std::map<Key, Folder>::iterator watch(int directory, const Key& key) {
    if (inotify_ < 0 || folders_.size() >= kMaxFolders) return folders_.end();
    const auto since = std::chrono::system_clock::now();
    const std::string path = "/proc/self/fd/" + std::to_string(directory);
    const int wd = ::inotify_add_watch(
        inotify_, path.c_str(),
        IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) return folders_.end();
    // One folder reached by two keys (moved to another file system meanwhile) keeps one watch.
    if (const auto other = byWatch_.find(wd); other != byWatch_.end()) folders_.erase(other->second);
    byWatch_[wd] = key;
    return folders_.insert_or_assign(key, Folder{wd, since, {}}).first;
  }

  // Takes in every event queued so far.
  void drain() {
    if (inotify_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    while (true) {
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        take(*event);
      }
    }
    // A move's two events are queued together; a pair split between two looks is rare enough
    // that what is held for it need not outlive many.
    if (moving_.size() > 64) moving_.clear();
  }

  void take(const struct inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // What was missed is unknown: every folder's watch counts as begun now.
      const auto now = std::chrono::system_clock::now();
      for (auto& entry : folders_) {
        entry.second.since = now;
        entry.second.saving.clear();
      }
      return;
    }
    const auto watched = byWatch_.find(event.wd);
    if (watched == byWatch_.end()) return;
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(watched->second);
      byWatch_.erase(watched);
      return;
    }
    Folder& folder = folders_.at(watched->second);
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    if (name.empty()) return;
    if ((event.mask & IN_MODIFY) != 0) folder.saving.insert(name);
    if ((event.mask & (IN_CLOSE_WRITE | IN_DELETE)) != 0) folder.saving.erase(name);
    if ((event.mask & IN_MOVED_FROM) != 0) {
      // A save under way goes with its file's new name, in this folder or another watched.
      if (folder.saving.erase(name) > 0) moving_.insert(event.cookie);
    }
    if ((event.mask & IN_MOVED_TO) != 0) {
      folder.saving.erase(name);
      if (moving_.erase(event.cookie) > 0) folder.saving.insert(name);
    }
  }

  std::mutex mutex_;
  const int inotify_;
  std::map<Key, Folder> folders_;
  std::map<int, Key> byWatch_;
  std::set<std::uint32_t> moving_;  // by cookie: files moved away while a save was under way
};

// What a read lease on the file tells: that no descriptor has it open for writing (false), that
// one has (true), or nothing, where no lease can be had here (a file of another owner, a file
// system without leases).
std::optional<bool> leaseSaysWritten(int fd) {
  ignoreLeaseBreaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

}  // namespace

bool NativeFiles::openForWriting(int fd, bool lookAgain) {
  if (const auto leased = leaseSaysWritten(fd)) return *leased;
  // No lease here: it may be written unless a look over every process tells otherwise.
  struct stat st {};
  return ::fstat(fd, &st) != 0 || writersOf(st, lookAgain) != Writers::None;
}

bool NativeFiles::openForWriting(int fd, int directory, const std::string& name, bool lookAgain) {
  if (const auto leased = leaseSaysWritten(fd)) return *leased;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  const Writers writers = writersOf(st, lookAgain);
  if (writers == Writers::Seen) return true;
  const SaveWatch::Seen seen = SaveWatch::instance().look(directory, name, st);
  return seen == SaveWatch::Seen::Saving || (writers == Writers::Unseen && seen == SaveWatch::Seen::Unknown);
}

bool openForWritingAt(int fd, const std::string& path, bool lookAgain) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const Descriptor directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return NativeFiles::openForWriting(fd, lookAgain);
  return NativeFiles::openForWriting(fd, directory.get(), path.substr(slash + 1), lookAgain);
}

}  // namespace vostrelle::files
