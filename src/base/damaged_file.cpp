#include "base/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/descriptor.h"
#include "base/errors.h"

namespace vostrelle {

namespace {

// Renames `from` to `to` only where nothing is at `to`: false with errno EEXIST where something is.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename so: looked at first, as only this process writes here.
  struct stat there {};
  if (::lstat(to.c_str(), &there) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

SetAside setAsideDamaged(const std::string& file) {
  constexpr std::string_view kSuffix = ".damaged";
  constexpr int kLast = 999;
  for (int count = 1; count <= kLast; ++count) {
    const std::string aside =
        file + std::string(kSuffix) + (count == 1 ? std::string() : "-" + std::to_string(count));
    if (!renameWithoutReplacing(file, aside)) {
      if (errno == EEXIST || errno == ENOTEMPTY) continue;
      return {false, "it could not be set aside (" + errnoText(errno) + ")"};
    }
    std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (folder.empty()) folder = ".";
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) (void)::fsync(directory.get());
    return {true, "it was set aside as " + aside};
  }
  return {false, "it could not be set aside (every name from " + file + std::string(kSuffix) + " to " + file +
                     std::string(kSuffix) + "-" + std::to_string(kLast) + " is taken)"};
}

OwnFile readOwnFile(const std::string& file, std::size_t most) {
  const auto setAside = [&](const std::string& what) {
    const SetAside aside = setAsideDamaged(file);
    return OwnFile{OwnFile::State::SetAside, {}, what + "; " + aside.told, aside.moved};
  };
  const auto unreadable = [](int error) {
    return OwnFile{OwnFile::State::Unreadable, {}, "cannot be read (" + errnoText(error) + ")"};
  };
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return unreadable(errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unreadable(errno);
  const std::string larger =
      "is larger than " + std::to_string(most) + " bytes, more than it is ever written";
  if (!S_ISREG(opened.st_mode)) {
    fd.reset();
    return setAside("is no plain file");
  }
  if (static_cast<std::uintmax_t>(opened.st_size) > most) {
    fd.reset();
    return setAside(larger);
  }
  OwnFile out{OwnFile::State::Read, {}, {}};
  out.text.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t have = 0;
  // One byte past the bound tells a file that grew beyond it since.
  char spare[1];
  for (;;) {
    const bool inText = have < out.text.size();
    const auto got = inText ? ::read(fd.get(), out.text.data() + have, out.text.size() - have)
                            : ::read(fd.get(), spare, sizeof spare);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (got == 0) break;
    if (!inText) {
      // Grown since it was looked at: read on, within the bound.
      if (out.text.size() >= most) {
        fd.reset();
        return setAside(larger);
      }
      out.text.push_back(spare[0]);
      out.text.resize(std::min(most, out.text.size() + (out.text.size() >> 1) + 4096));
    }
    have += inText ? static_cast<std::size_t>(got) : 1;
  }
  out.text.resize(have);
  return out;
}

}  // namespace vostrelle
