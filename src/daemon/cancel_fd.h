// An eventfd that becomes readable once a stop is requested, so that a thread blocked in
// poll can be woken by its stop token: poll it beside the descriptor being waited on.
#pragma once

#include <stop_token>

namespace vostrelle::daemon {

class CancelFd {
 public:
  // Throws StateError when the eventfd cannot be made.
  explicit CancelFd(std::stop_token stop);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  int fd() const { return fd_; }

 private:
  static void signal(int fd) noexcept;
  struct Signal {
    int fd;
    void operator()() const noexcept { signal(fd); }
  };
  int fd_;
  std::stop_callback<Signal> callback_;
};

}  // namespace vostrelle::daemon
