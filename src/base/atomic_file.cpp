#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle {
namespace {

mode_t currentUmask();

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw StateError(what + " " + path.string() + ": " + lastError());
}

void writeAll(int fd, ByteView data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// The process umask, read without changing it (umask(2) can only read by setting, which would
// race with other threads creating files).
mode_t currentUmask() {
  static const mode_t mask = [] {
    if (auto status = readFileIfExists("/proc/self/status")) {
      std::string_view text = asText(*status);
      auto at = text.find("Umask:");
      if (at != std::string_view::npos) {
        auto value = text.substr(at + 6);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return static_cast<mode_t>(std::stoul(std::string(value.substr(0, value.find('\n'))), nullptr, 8));
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace

namespace {

// Whether this process is a member of the group, as its effective or a supplementary group.
bool memberOf(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Gives the new open file the access of `old` (see `Access::Kept`).
void keepAccess(int fd, const struct stat& old, const std::filesystem::path& path) {
  // Owner and group where this process may give them; else the group alone, where it is one of
  // this process's groups. What it could not is told by looking.
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now {};
  if (::fstat(fd, &now) != 0) fail("cannot look at", path);
  const bool inGroup = now.st_gid == old.st_gid || memberOf(old.st_gid);
  if (::fchmod(fd, keptMode(old, now.st_uid, now.st_gid, inGroup)) != 0) fail("cannot set mode of", path);
}

// Writes a file's contents to the open file, naming the path in errors.
using Fill = std::function<void(int fd, const std::filesystem::path& path)>;

// Writes a new file that appears at `target` (relative to `at`, a directory descriptor or
// AT_FDCWD) whole or not at all: an unnamed file of the directory `dir` (relative to `at` too),
// linked in under its name once written. False, with nothing left behind and the link's error in
// errno, where that cannot be done: something is at `target` already, or the file system (or a
// missing /proc) offers no unnamed files. Errors of the write name `path`.
bool createWhole(int at, const char* dir, const char* target, const std::filesystem::path& path,
                 const Fill& fill, mode_t mode) {
  Descriptor fd(::openat(at, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
  if (fd.get() < 0) return false;
  // Never linked, the unnamed file goes with its descriptor.
  fill(fd.get(), path);
  char self[32] = "/proc/self/fd/";
  constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(self + kPrefix, self + sizeof self - 1, fd.get()).ptr = '\0';
  if (::linkat(AT_FDCWD, self, at, target, AT_SYMLINK_FOLLOW) == 0) return true;
  fd.reset();  // keeps errno
  return false;
}

enum class Sync { All, Contents, None, Staged };

// Whether an unnamed file is tried first (`Sync::None` only), or is known not to be linked in.
enum class Unnamed { Try, Skip };

// Writes the temporary file beside `path`; with `Staged`, answers it there.
std::filesystem::path replaceFile(const std::filesystem::path& path, const Fill& fill, mode_t mode, Sync sync,
                                  struct stat* written = nullptr, Unnamed unnamed = Unnamed::Try,
                                  Access access = Access::Given) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The file replaced, whose access the new one keeps.
  std::optional<struct stat> old;
  if (access == Access::Kept) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old = st;
  }
  // A new file needs no temporary name to appear whole, and leaves none behind when stopped.
  if (sync == Sync::None && unnamed == Unnamed::Try && !old &&
      createWhole(AT_FDCWD, dir.c_str(), path.c_str(), path, fill, mode))
    return path;
  std::string pattern = (dir / temporaryNamePattern(path.filename().string())).string();
  int raw = ::mkstemp(pattern.data());
  if (raw < 0) fail("cannot create", pattern);
  Descriptor fd(raw);
  std::filesystem::path temp(pattern);
  try {
    if (old) {
      keepAccess(fd.get(), *old, temp);
    } else if (::fchmod(fd.get(), mode & ~currentUmask()) != 0) {
      fail("cannot set mode of", temp);
    }
    fill(fd.get(), temp);
    if (written != nullptr && ::fstat(fd.get(), written) != 0) fail("cannot look at", temp);
    if ((sync == Sync::All || sync == Sync::Contents) && ::fsync(fd.get()) != 0) fail("cannot sync", temp);
    if (!fd.close()) fail("cannot close", temp);
    if (sync == Sync::Staged) return temp;
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename to", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (sync != Sync::All) return temp;
  Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) fail("cannot open", dir);
  if (::fsync(dirFd.get()) != 0) fail("cannot sync", dir);
  return temp;
}

}  // namespace

namespace {

Fill filling(ByteView data) {
  return [data](int fd, const std::filesystem::path& path) { writeAll(fd, data, path); };
}

Fill filling(const FileContents& contents) {
  return [&contents](int fd, const std::filesystem::path& path) {
    contents([&](ByteView piece) { writeAll(fd, piece, path); });
  };
}

}  // namespace

mode_t keptMode(const struct stat& old, uid_t uid, gid_t gid, bool inGroup) {
  const mode_t user = (old.st_mode >> 6) & 7, group = (old.st_mode >> 3) & 7, other = old.st_mode & 7;
  // A new owner is this process, which had what its class had.
  const mode_t owner = uid == old.st_uid ? user : inGroup ? group : other;
  // A new group's members may have been the owner, the group's or others.
  const mode_t members = gid == old.st_gid ? group : user & group & other;
  return owner << 6 | members << 3 | other;
}

void replaceFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode, Access access) {
  replaceFile(path, filling(data), mode, Sync::All, nullptr, Unnamed::Try, access);
}

void replaceFileAtomically(const std::filesystem::path& path, const FileContents& contents, mode_t mode) {
  replaceFile(path, filling(contents), mode, Sync::All);
}

void replaceFileUnsynced(const std::filesystem::path& path, ByteView data, mode_t mode, Access access) {
  replaceFile(path, filling(data), mode, Sync::None, nullptr, Unnamed::Try, access);
}

void replaceFileUnsynced(int directory, const std::string& name, const std::filesystem::path& path,
                         ByteView data, mode_t mode) {
  const Fill fill = filling(data);
  if (createWhole(directory, ".", name.c_str(), path, fill, mode)) return;
  // Something is at the name already: an unnamed file would not be linked in by its path either.
  const Unnamed unnamed = errno == EEXIST ? Unnamed::Skip : Unnamed::Try;
  replaceFile(path, fill, mode, Sync::None, nullptr, unnamed);
}

void replaceFileEntryUnsynced(const std::filesystem::path& path, ByteView data, mode_t mode, Access access) {
  replaceFile(path, filling(data), mode, Sync::Contents, nullptr, Unnamed::Try, access);
}

std::filesystem::path stageFile(const std::filesystem::path& path, ByteView data, mode_t mode,
                                struct stat* written, Access access) {
  return replaceFile(path, filling(data), mode, Sync::Staged, written, Unnamed::Try, access);
}

std::string temporaryNamePattern(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp.XXXXXX";
  constexpr std::size_t kMaxName = 255;
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "." + std::string at -O3.
  std::string pattern = ".";
  pattern += cutUtf8(name, kMaxName - 1 - kSuffix.size());
  pattern += kSuffix;
  return pattern;
}

std::optional<std::string_view> atomicWriteTarget(std::string_view name) {
  // mkstemp fills the six places with letters and digits.
  constexpr std::string_view kInfix = ".tmp.";
  constexpr std::size_t kRandom = 6;
  if (name.size() < 2 + kInfix.size() + kRandom || name.front() != '.') return std::nullopt;
  const std::size_t infixAt = name.size() - kRandom - kInfix.size();
  if (name.substr(infixAt, kInfix.size()) != kInfix) return std::nullopt;
  for (char c : name.substr(name.size() - kRandom)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
  return name.substr(1, infixAt - 1);
}

bool isAtomicWriteLeftover(int directory, const std::string& path) {
  const auto slash = path.rfind('/');
  if (!atomicWriteTarget(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1)))
    return false;
  struct stat info {};
  if (::fstatat(directory, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return false;
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - changed >= kAtomicWriteLeftoverAge;
}

std::optional<Bytes> readFileIfExists(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path);
  }
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void createPrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& element : folder) {
    partial /= element;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", partial);
  }
}

}  // namespace vostrelle
