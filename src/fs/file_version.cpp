/*
 * Builds FileVersion values from stat results and compares them. `versionOf` turns the timestamps
 * into nanoseconds, and `versionOfEntry` looks at a directory entry without following a link.
 * `leadsTo` matches a path against an open descriptor by device and inode only.
 */
#include "fs/file_version.h"

#include <fcntl.h>

#include <cstring>

namespace vostrelle::files {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileVersion::Bytes FileVersion::bytes() const {
  Bytes out{};
  std::size_t at = 0;
  // The five fields are copied 8 bytes each, in the order device, inode, size, modified, changed,
  // filling all 40 bytes; the signed fields keep their bit patterns through the cast.
  for (const std::uint64_t field :
       {device, inode, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(modifiedNanoseconds),
        static_cast<std::uint64_t>(changedNanoseconds)}) {
    std::memcpy(out.data() + at, &field, sizeof field);
    at += sizeof field;
  }
  return out;
}

FileVersion versionOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<FileVersion> versionOfEntry(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return versionOf(st);
}

bool leadsTo(const std::string& path, int fd) {
  struct stat named {
  }, held{};
  // If stat of the path fails, the descriptor is never looked at and the result is false.
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         versionOf(named).sameFile(versionOf(held));
}

}  // namespace vostrelle::files
