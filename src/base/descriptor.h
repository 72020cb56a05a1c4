// `Descriptor`: an open file descriptor together with the duty to close it.
#pragma once

#include <unistd.h>

#include <utility>

namespace vostrelle {

// Owns one file descriptor, or none (-1): the one owner closes it exactly once, when it goes
// or takes another, unless it handed the descriptor on first (by a move or `release`). Not
// shared between threads without a lock of the caller's.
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace vostrelle
