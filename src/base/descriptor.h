// `Descriptor`: an open file descriptor together with the duty to close it; `DirectoryStream`:
// a directory listing made from one.
//
// Every descriptor the system opens (files, folders, sockets, pipes, eventfd, inotify, signalfd,
// timerfd) is owned by one of these from the call that made it, and is closed here and nowhere
// else (scripts/check-layers fails on a raw close elsewhere). So a descriptor is closed exactly
// once, on every path out of its owner's scope, exceptions included, and never while another
// owner still uses its number.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vostrelle {

// Owns one file descriptor, or none (-1): the one owner closes it exactly once, when it goes
// or takes another, unless it handed the descriptor on first (by a move or `release`). Closing
// keeps `errno` as it was, so that a failure read after the owner went still tells the call that
// failed. Not shared between threads without a lock of the caller's.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it; this owns none after.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor owned, if any, and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
    }
    fd_ = fd;
  }
  // Closes the descriptor owned now, and tells whether the system closed it without an error
  // (some file systems report a failed write-back only here; `errno` then tells it). This owns
  // none after, whatever the answer.
  bool close() noexcept { return fd_ < 0 || ::close(release()) == 0; }

 private:
  int fd_;
};

// Owns one open directory stream, or none: made from a descriptor of a folder, which the stream
// takes over and closes with it, exactly once, when it goes. Not shared between threads.
class DirectoryStream {
 public:
  DirectoryStream() noexcept = default;
  // Lists the folder open as `folder`. Where no stream can be made of it this holds none and the
  // descriptor is closed, `errno` telling why.
  explicit DirectoryStream(Descriptor folder) noexcept
      : stream_(folder ? ::fdopendir(folder.get()) : nullptr) {
    if (stream_ != nullptr) folder.release();
  }
  DirectoryStream(DirectoryStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  DirectoryStream& operator=(DirectoryStream&& other) noexcept {
    if (this != &other) {
      close();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() { close(); }

  explicit operator bool() const noexcept { return stream_ != nullptr; }
  // The folder's descriptor, owned by the stream; -1 where there is none.
  int fd() const noexcept { return stream_ != nullptr ? ::dirfd(stream_) : -1; }
  // The next entry; none at the end or where the listing broke off, told apart by `errno`, which
  // is 0 at the end.
  const dirent* next() noexcept {
    errno = 0;
    return stream_ != nullptr ? ::readdir(stream_) : nullptr;
  }

 private:
  void close() noexcept {
    if (stream_ == nullptr) return;
    const int error = errno;
    ::closedir(std::exchange(stream_, nullptr));
    errno = error;
  }

  DIR* stream_ = nullptr;
};

}  // namespace vostrelle
