// A lock that hands itself to waiters in the order in which they arrived, so that a command
// sent during a sync run is served before any later run or command. A waiter may give up
// after a while; its place in the queue is then skipped.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace vostrelle::notesdaemon {

class TaskMutex {
 public:
  void lock();
  // False when the lock was not handed over within `wait`.
  bool tryLockFor(std::chrono::milliseconds wait);
  void unlock();
  // How many wait for the lock or hold it, givers-up that have not been skipped yet included.
  std::uint64_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace vostrelle::notesdaemon
