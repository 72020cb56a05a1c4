/*
 * Blocks SIGTERM and SIGINT, reads them from a non-blocking signalfd on its own thread, and wakes
 * that thread through a cancel descriptor tied to its stop token, so stop can end a blocked poll.
 */
#include "daemon/signal_reader.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"

namespace vostrelle::daemon {

SignalReader::SignalReader(Callback callback) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) throw StateError("signalfd: " + lastError());
  cancel_ = std::make_unique<CancelFd>();
  thread_ = std::jthread([fd = fd_.get(), cancelFd = cancel_->fd(), callback = std::move(callback)](
                             std::stop_token stop) { loop(stop, fd, cancelFd, callback); });
  cancel_->follow(thread_.get_stop_token());
}

void SignalReader::stop() noexcept {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // Closed only after the join, so the thread never polls a closed descriptor.
  fd_.reset();
}

void SignalReader::loop(const std::stop_token& stop, int signalFd, int cancelFd, const Callback& callback) {
  while (!stop.stop_requested()) {
    struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    struct signalfd_siginfo info {};
    // The descriptor is non-blocking, so this drains every queued signal and stops when none is
    // left.
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      callback(info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
  }
}

}  // namespace vostrelle::daemon
