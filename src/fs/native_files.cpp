#include "fs/native_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "fs/open_writers.h"

namespace vostrelle::files {

namespace fs = std::filesystem;

bool NameLess::operator()(const std::string& a, const std::string& b) const noexcept {
  auto order = compareUtf16(a, b);
  if (order != 0) return order < 0;
  return a < b;
}

std::string conflictName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  const auto slash = name.rfind('/');
  const std::size_t last = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view base =
      std::string_view(name).substr(0, name.ends_with(".md") ? name.size() - 3 : name.size());
  const auto candidate = [&](const std::string& suffix) {
    const std::size_t room = kMaxNameBytes - std::min(suffix.size(), kMaxNameBytes);
    return std::string(base.substr(0, last)) + std::string(cutUtf8(base.substr(last), room)) + suffix;
  };
  std::string copy = candidate(" (conflict).md");
  for (int n = 2; taken(copy); ++n) copy = candidate(" (conflict " + std::to_string(n) + ").md");
  return copy;
}

std::shared_ptr<NativeFiles> NativeFiles::system() {
  static const std::shared_ptr<NativeFiles> files = std::make_shared<NativeFiles>();
  return files;
}

bool NativeFiles::exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool NativeFiles::isDirectory(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NativeFiles::isFile(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// The entries of the open directory, sorted, each with its path below `path`. None when it
// could not be read through.
std::optional<std::vector<NativeFiles::Child>> listDirectory(DirectoryStream directory,
                                                             const std::string& path) {
  using Child = NativeFiles::Child;
  std::vector<Child> out;
  while (true) {
    const dirent* entry = directory.next();
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The type the listing gave for the entry itself (no system call); a link, or a type the
    // file system did not give, stays unknown and is looked at.
    Child::Kind kind = entry->d_type == DT_REG   ? Child::Kind::File
                       : entry->d_type == DT_DIR ? Child::Kind::Directory
                                                 : Child::Kind::Unknown;
    out.push_back({std::move(name), kind});
  }
  std::sort(out.begin(), out.end(),
            [](const Child& a, const Child& b) { return NameLess{}(a.path, b.path); });
  for (auto& child : out) child.path = path + "/" + child.path;
  return out;
}

}  // namespace

std::vector<NativeFiles::Child> NativeFiles::children(const std::string& path) const {
  DirectoryStream directory(
      Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC)));
  if (!directory) return {};
  return listDirectory(std::move(directory), path).value_or(std::vector<Child>());
}

std::vector<NativeFiles::Child> NativeFiles::childrenAt(int directory, const std::string& path) const {
  return listAt(directory, path).value_or(std::vector<Child>());
}

std::optional<std::vector<NativeFiles::Child>> NativeFiles::listAt(int directory,
                                                                   const std::string& path) const {
  // A descriptor of its own, as the listing closes it.
  DirectoryStream listing(Descriptor(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return std::nullopt;
  return listDirectory(std::move(listing), path);
}

void NativeFiles::makeDirectories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
}

void NativeFiles::makePrivateDirectories(const std::string& path) {
  try {
    createPrivateFolders(path);
  } catch (const StateError&) {
  }
}

void NativeFiles::makeDirectory(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
}

void NativeFiles::writeText(const std::string& path, const std::string& text) {
  try {
    replaceFileAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          0644, Access::Kept);
  } catch (const std::exception&) {
    // Silent by contract: callers read back.
  }
}

void NativeFiles::writeTextEntryUnsynced(const std::string& path, const std::string& text) {
  try {
    replaceFileEntryUnsynced(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             0644, Access::Kept);
  } catch (const std::exception&) {
    // Silent by contract: callers read back.
  }
}

void NativeFiles::writeTextUnsynced(const std::string& path, const std::string& text) {
  try {
    replaceFileUnsynced(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644,
                        Access::Kept);
  } catch (const std::exception&) {
    // Silent by contract: callers read back.
  }
}

std::optional<std::string> NativeFiles::stageText(const std::string& path, const std::string& text,
                                                  std::optional<FileVersion>* written) {
  try {
    struct stat st {};
    auto temp = stageFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          0644, written != nullptr ? &st : nullptr, Access::Kept);
    if (written != nullptr) {
      *written = std::nullopt;
      // A size other than the text's is no proof of what it holds.
      if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(text.size())) *written = versionOf(st);
    }
    return temp.string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool NativeFiles::placeStaged(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Network and user-space file systems may not rename without replacing.
  if (errno != EINVAL && errno != ENOSYS) return false;
  return placeWithoutReplacing(temp, path);
}

std::optional<FileVersion> NativeFiles::versionAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return versionOf(st);
}

namespace {

// Whether the plain file at `path`, moved by us since a read saw it as `read`, still holds what
// was read and no descriptor may write into it any more, so that it can go.
bool stillAsRead(const std::string& path, const FileVersion& read) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && versionOf(st).sameContents(read) &&
         !openForWritingAt(fd.get(), path, true);
}

// Where nothing can be moved aside: whether the plain file at `path` is still the version `read`
// and no descriptor has it open for writing, looked at just before it goes in place. Only a save
// begun between this look and the step after it could be lost.
bool idleAsRead(const std::string& path, const FileVersion& read) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && versionOf(st) == read &&
         !openForWritingAt(fd.get(), path, true);
}

// The same for our own new file, as written.
bool stillAsWritten(const std::string& path, const FileVersion& written) {
  const auto now = NativeFiles::versionAt(path);
  if (!now || !now->sameContents(written)) return false;
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && !openForWritingAt(fd.get(), path, true);
}

bool sameFile(const std::optional<FileVersion>& a, const std::optional<FileVersion>& b) {
  return a && b && a->sameFile(*b);
}

// Moves the file at `from` beside the file at `path` as a conflict copy of it, where nothing is.
void keepBeside(NativeFiles& files, const std::string& from, const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  for (int tries = 0; tries < 3; ++tries) {
    const auto name = conflictName(path.substr(slash + 1), [&](const std::string& candidate) {
      struct stat st {};
      return ::lstat((folder + candidate).c_str(), &st) == 0 || errno != ENOENT;
    });
    if (files.rename(from, folder + name)) return;
  }
}

// A free name beside the file at `path` to move it aside to; none when none could be made.
std::optional<std::string> asideName(const std::string& path) {
  // Named as a temporary file of an atomic write, free when made.
  const auto slash = path.rfind('/');
  std::string aside = path.substr(0, slash + 1) + temporaryNamePattern(path.substr(slash + 1));
  if (!Descriptor(::mkstemp(aside.data()))) return std::nullopt;
  ::unlink(aside.c_str());
  return aside;
}

// The file taken out of its place to `aside` goes back there, or beside it where a save took the
// place meanwhile.
void putBack(NativeFiles& files, const std::string& aside, const std::string& path) {
  if (!files.rename(aside, path)) keepBeside(files, aside, path);
}

}  // namespace

bool NativeFiles::placeStagedOver(const std::string& temp, const std::string& path, const FileVersion& read) {
  // What the pass read there, still: a save since, or anything put there instead, is left alone.
  const auto ours = versionAt(temp);
  if (!ours || versionAt(path) != read) {
    removeAll(temp);
    return false;
  }
  const int swapped = exchange(temp, path);
  if (swapped == EINVAL || swapped == ENOSYS) {
    // No swap here: the old file is moved aside first, and ours goes only where nothing is then.
    const auto aside = asideName(path);
    if (!aside || !rename(path, *aside)) {
      // Nothing moves here at all: looked at just before the rename.
      if (idleAsRead(path, read) && ::rename(temp.c_str(), path.c_str()) == 0) return true;
      removeAll(temp);
      return false;
    }
    if (!stillAsRead(*aside, read)) {
      putBack(*this, *aside, path);
      removeAll(temp);
      return false;
    }
    // A save that made a new file at the path meanwhile stays; what it replaced is the file read.
    const bool placed = placeStaged(temp, path);
    if (!placed) removeAll(temp);
    removeAll(*aside);
    return placed;
  }
  if (swapped != 0) {
    removeAll(temp);
    return false;
  }
  // `temp` names what the old file was until the swap, looked at only now: any save before it is
  // there, and one made in place after it went into our file.
  if (stillAsRead(temp, read)) {
    removeAll(temp);
    return true;
  }
  // A save came in between, or goes on: back in its place while ours is still there, else (a
  // later save took the place) kept beside it. Ours goes only where nothing was written into it.
  if (sameFile(versionAt(path), ours) && exchange(temp, path) == 0) {
    if (sameFile(versionAt(temp), ours) && stillAsWritten(temp, *ours)) {
      removeAll(temp);
    } else {
      keepBeside(*this, temp, path);
    }
    return false;
  }
  keepBeside(*this, temp, path);
  return false;
}

bool NativeFiles::removeHolding(const std::string& path, const FileVersion& read) {
  if (versionAt(path) != read) return false;
  // Not unlinked in place: a descriptor opened before might still write into it.
  const auto aside = asideName(path);
  if (!aside || !rename(path, *aside)) {
    // Nothing moves here at all: looked at just before it goes.
    if (!idleAsRead(path, read)) return false;
    removeAll(path);
    return true;
  }
  if (stillAsRead(*aside, read)) {
    removeAll(*aside);
    return true;
  }
  putBack(*this, *aside, path);
  return false;
}

int NativeFiles::exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool NativeFiles::syncFile(const std::string& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

bool NativeFiles::placeWithoutReplacing(const std::string& temp, const std::string& path) {
  // A hard link is never made over anything; the staged name then goes.
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  // No links either: the path is looked at just before an ordinary rename.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

bool NativeFiles::syncFileSystem(const std::string& path, int since) {
  if (since >= 0) return ::syncfs(since) == 0;
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::syncfs(fd.get()) == 0;
}

namespace {

constexpr std::int64_t kFuseMagic = 0x65735546;

// The type a file system in user space was mounted as, from the mount table's line of its
// device; empty when none tells.
std::string mountedType(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root point options [tags] - type source options"
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
}

}  // namespace

std::optional<NativeFiles::FileSystem> NativeFiles::fileSystemOf(const std::string& path) const {
  struct stat st {};
  struct statfs info {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // A link is on the file system of the folder holding it.
  const std::string at = S_ISLNK(st.st_mode) ? fs::path(path).parent_path().string() : path;
  if (::statfs(at.c_str(), &info) != 0) return std::nullopt;
  FileSystem out{static_cast<std::uint64_t>(st.st_dev), static_cast<std::int64_t>(info.f_type), {}};
  if (out.kind == kFuseMagic) out.type = mountedType(st.st_dev);
  return out;
}

bool NativeFiles::syncReachesDisk(const FileSystem& fileSystem) {
  switch (fileSystem.kind) {
    case kFuseMagic:
      return fileSystem.type == "virtiofs" || fileSystem.type == "fuseblk";
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x47504653:  // GPFS
    case 0x013111A8:  // IBRIX
    case 0x0BD00BD0:  // Lustre
      return false;
    default:
      return true;
  }
}

std::optional<NativeFiles::FileSystem> NativeFiles::syncedWhole(const std::string& path) const {
  auto fileSystem = fileSystemOf(path);
  if (!fileSystem || !syncReachesDisk(*fileSystem)) return std::nullopt;
  return fileSystem;
}

namespace {

// Reads the open file to its end into `bytes`, sized by `expected` first.
// `plain`: a plain file of `expected` bytes, whose end a short read of exactly those bytes
// shows without a further call. A file of more than `most` bytes, or more than this process can
// hold, fails the read and sets `tooLarge`: a file's size is the file system's word, so it is
// never trusted to be one a string can take.
bool readAll(int fd, std::size_t expected, bool plain, std::string& bytes, std::size_t most, bool* tooLarge) {
  bytes.clear();
  const auto refuse = [&] {
    bytes = std::string();
    if (tooLarge != nullptr) *tooLarge = true;
    return false;
  };
  if (expected > most) return refuse();
  std::size_t size = 0;
  try {
    // One byte more than expected, so that the usual file is read in one call.
    bytes.resize(std::max<std::size_t>(std::min(expected, most) + 1, 256));
  } catch (const std::exception&) {
    return refuse();
  }
  bool ok = true;
  while (true) {
    if (size == bytes.size()) {
      // Grown past what it said: one byte beyond `most` tells a file too large.
      if (size > most) return refuse();
      try {
        // Twice as large, or to one byte beyond `most`.
        bytes.resize(size + std::min(size, most - size + 1));
      } catch (const std::exception&) {
        return refuse();
      }
    }
    const std::size_t wanted = bytes.size() - size;
    ssize_t got = ::read(fd, bytes.data() + size, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (plain && size == expected && static_cast<std::size_t>(got) < wanted) break;
  }
  bytes.resize(ok ? size : 0);
  return ok;
}

// `readAll` of the open file when it is a plain file, telling `seen` what the read saw.
// `writers` tells whether a descriptor may have it open for writing.
bool readIfPlain(int fd, bool plain, std::string& bytes, ReadSeen* seen,
                 const std::function<bool()>& writers) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (seen != nullptr) seen->notPlain = true;
    return false;
  }
  if (seen != nullptr) {
    seen->version = versionOf(st);
    if (seen->lookForSaves) seen->openForWriting = writers();
  }
  const std::size_t most = seen != nullptr ? seen->mostBytes : std::numeric_limits<std::size_t>::max();
  bool ok = readAll(fd, static_cast<std::size_t>(st.st_size), plain, bytes, most,
                    seen != nullptr ? &seen->tooLarge : nullptr);
  if (ok && seen != nullptr && seen->lookForSaves) {
    struct stat after {};
    seen->changedWhileRead = ::fstat(fd, &after) != 0 || versionOf(after) != seen->version ||
                             static_cast<std::size_t>(after.st_size) != bytes.size();
  }
  return ok;
}

}  // namespace

std::optional<std::string> NativeFiles::readBytes(const std::string& path, ReadSeen* seen) const {
  // Non-blocking, so that opening a pipe or a device never waits; only a plain file is read.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string bytes;
  if (!fd ||
      !readIfPlain(fd.get(), false, bytes, seen, [&] { return openForWritingAt(fd.get(), path, false); }))
    return std::nullopt;
  return bytes;
}

NativeFiles::ReadAt NativeFiles::readBytesAt(int directory, const std::string& name,
                                             const std::string& /*path*/, std::string& bytes,
                                             ReadSeen* seen) const {
  // Non-blocking, so that opening a pipe never waits; it is not a plain file and goes by path.
  const Descriptor fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadAt::Missing : ReadAt::Other;
  const auto writers = [&] { return NativeFiles::openForWriting(fd.get(), directory, name, false); };
  return readIfPlain(fd.get(), true, bytes, seen, writers) ? ReadAt::Read : ReadAt::Other;
}

NativeFiles::ReadAt NativeFiles::readSettled(const std::function<ReadAt(std::string&, ReadSeen&)>& read,
                                             std::string& bytes, std::chrono::nanoseconds settle,
                                             const std::function<bool(const FileVersion&)>& ours,
                                             FileVersion* version) {
  ReadSeen seen;
  const ReadAt got = read(bytes, seen);
  if (got != ReadAt::Read) return got;
  // The change time comes from the same clock; one far ahead of it (the clock set back) tells
  // nothing of a save.
  const auto age = std::chrono::system_clock::now().time_since_epoch() -
                   std::chrono::nanoseconds(seen.version.changedNanoseconds);
  const bool recent = settle.count() > 0 && age < settle && age > -settle && !(ours && ours(seen.version));
  if (seen.openForWriting || seen.changedWhileRead || recent) return ReadAt::Saving;
  if (version != nullptr) *version = seen.version;
  return ReadAt::Read;
}

void NativeFiles::removeAll(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

bool NativeFiles::rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: an existing target is left alone; one made
  // in between is at worst an empty directory, which a rename replaces, never a full one.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool NativeFiles::removeDirectory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

std::int64_t NativeFiles::modifiedMillis(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool NativeFiles::changesToldAt(int directory) const {
  struct statfs fs {};
  if (::fstatfs(directory, &fs) != 0) return false;
  static constexpr std::array<std::uint64_t, 13> kUntold = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x6B414653,  // AFS
      0x5346414F,  // OpenAFS
      0x73757245,  // Coda
      0x7461636F,  // OCFS2
      0x01161970,  // GFS2
      0x0BD00BD0,  // Lustre
  };
  const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
  return std::find(kUntold.begin(), kUntold.end(), type) == kUntold.end();
}

}  // namespace vostrelle::files
