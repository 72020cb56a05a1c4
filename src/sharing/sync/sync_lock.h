// `SyncLock`: the recursive lock that serialises every read and edit of one shared calendar's
// engine state. The engine takes it in each of its entry points; callers that read or edit
// the engine in several steps hold it around them, and may call the engine while they do.
// Held across cryptographic work and lane-store writes. Not copyable: one lock, one owner.
#pragma once

#include <mutex>
#include <utility>

namespace vostrelle::sharing::sync {

class SyncLock {
 public:
  SyncLock() = default;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;

  // Runs `block` holding the lock and answers its result; the lock is released on every way
  // out, a throw included, and the exception passes on unchanged.
  template <typename Block>
  decltype(auto) withLock(Block&& block) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return std::forward<Block>(block)();
  }

  // For std::lock_guard and std::unique_lock.
  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }

 private:
  mutable std::recursive_mutex mutex_;
};

}  // namespace vostrelle::sharing::sync
