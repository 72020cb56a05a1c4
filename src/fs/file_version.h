// `FileVersion`: which version of a file a look saw, the one test of "unchanged
// since".
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vostrelle::files {

// Which version of a file a look saw: the file (device, inode), its size, its
// last modification and its last change, taken from the descriptor that read or
// wrote it where there is one. Any write, truncation, rename, link or change of
// attributes moves the change time, so two equal versions are the same bytes of
// the same file: "unchanged since it was read" means an equal version, never
// equal bytes. No file has the version of all zeros.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since 1970
  std::int64_t changedNanoseconds = 0;

  // The same file, whatever its version.
  bool sameFile(const FileVersion& other) const { return device == other.device && inode == other.inode; }
  // The same file with the same bytes by all but the change time, which moving
  // the file moves too: only for a file the caller itself moved since (into
  // place, swapped, set aside).
  bool sameContents(const FileVersion& other) const {
    return sameFile(other) && size == other.size && modifiedNanoseconds == other.modifiedNanoseconds;
  }
  friend bool operator==(const FileVersion&, const FileVersion&) = default;

  // Everything `==` compares, the fields one after another: equal bytes for
  // equal versions only. Their layout is this machine's: kept in memory, never
  // stored.
  using Bytes = std::array<char, 5 * sizeof(std::uint64_t)>;
  Bytes bytes() const;
};

// The version of the entry that `st` describes.
FileVersion versionOf(const struct stat& st);

// The version of the entry `name` of the directory open as `directory` (or
// AT_FDCWD) itself, whatever it is, a link not followed; none when there is
// none.
std::optional<FileVersion> versionOfEntry(int directory, const std::string& name);

// Whether `path`, its links followed, still leads to the file open as `fd`: the same file by
// `FileVersion::sameFile`, whatever was written to it since. False when either cannot be
// looked at.
bool leadsTo(const std::string& path, int fd);

}  // namespace vostrelle::files
