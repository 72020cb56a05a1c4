// An eventfd that becomes readable once a stop is requested, so that a thread blocked in
// poll can be woken by its stop token: poll it beside the descriptor being waited on. One
// CancelFd may serve any number of waiting threads; it stays readable once signalled.
//
// The usual order with a std::jthread: make the CancelFd (a failure then fails the start,
// not the thread), start the thread, then follow the thread's stop token.
#pragma once

#include <optional>
#include <stop_token>

#include "base/descriptor.h"

namespace vostrelle::daemon {

class CancelFd {
 public:
  // Throws StateError when the eventfd cannot be made.
  CancelFd();
  explicit CancelFd(std::stop_token stop);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  // Signals the descriptor once `stop` is requested, at once when it already was. Call at
  // most once, and not on a CancelFd made with a stop token.
  void follow(std::stop_token stop);

  int fd() const { return fd_.get(); }

 private:
  static void signal(int fd) noexcept;
  struct Signal {
    int fd;
    void operator()() const noexcept { signal(fd); }
  };
  Descriptor fd_;
  // Ended before the descriptor is closed, so that a stop signalled from another thread
  // never writes to a closed (or reused) descriptor.
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace vostrelle::daemon
