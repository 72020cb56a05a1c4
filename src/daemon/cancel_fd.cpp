#include "daemon/cancel_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/errors.h"

namespace vostrelle::daemon {

namespace {

Descriptor makeEventFd() {
  Descriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw StateError("eventfd: " + lastError());
  return fd;
}

}  // namespace

void CancelFd::signal(int fd) noexcept {
  const std::uint64_t one = 1;
  // The counter stays non-zero (it is never read), so the descriptor stays readable.
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

CancelFd::CancelFd() : fd_(makeEventFd()) {}

CancelFd::CancelFd(std::stop_token stop) : CancelFd() {
  follow(std::move(stop));
}

void CancelFd::follow(std::stop_token stop) {
  callback_.emplace(std::move(stop), Signal{fd_.get()});
}

CancelFd::~CancelFd() {
  callback_.reset();  // waits for a callback running on another thread, before `fd_` closes
}

}  // namespace vostrelle::daemon
