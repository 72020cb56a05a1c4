/*
 * Implements a first-come lock with tickets: each caller takes the next ticket under mutex_ and
 * waits on turn_ until serving_ reaches it, while unlock moves serving_ forward past abandoned
 * tickets and wakes every waiter.
 */
#include "notesdaemon/task_mutex.h"

namespace vostrelle::notesdaemon {

void TaskMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool TaskMutex::tryLockFor(std::chrono::milliseconds wait) {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  if (turn_.wait_for(guard, wait, [&] { return serving_ == ticket; })) return true;
  // The timed-out ticket is recorded so that unlock skips it instead of leaving later waiters
  // stalled behind it.
  abandoned_.insert(ticket);
  return false;
}

void TaskMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
    while (abandoned_.erase(serving_) > 0) ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t TaskMutex::queued() {
  std::lock_guard guard(mutex_);
  return nextTicket_ - serving_;
}

}  // namespace vostrelle::notesdaemon
