// The small synchronisation cells of the job runtime and the host entry, each waitable with
// a stop token so that every wait can be cancelled:
// - SingleSlotChannel: holds at most one unread value; a newer value replaces it, and a send
//   never waits. Bursts of wake-ups thereby collapse into one.
// - StateCell: an observable value that waiters can wait on until it takes a value.
// - OneShotCell: completed at most once; the first completion wins.
// - sleepFor: a cancellable delay.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vostrelle::daemon {

template <typename T>
class SingleSlotChannel {
 public:
  void offer(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    ready_.notify_all();
  }

  // The unread value, left in place.
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  // Waits for a value; nothing when the stop is requested first.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [this] { return value_.has_value(); })) return std::nullopt;
    return takeLocked();
  }

  // Waits at most `timeout`; nothing on a timeout or a stop (the caller tells them apart by
  // its token).
  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, stop, timeout, [this] { return value_.has_value(); })) return std::nullopt;
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<T> value_;
};

template <typename T>
class StateCell {
 public:
  explicit StateCell(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    changed_.notify_all();
  }

  // True once the cell holds `wanted`; false when the stop is requested first.
  bool waitFor(const T& wanted, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return value_ == wanted; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
};

template <typename T>
class OneShotCell {
 public:
  // True when this call completed the cell; later calls have no effect.
  bool complete(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
    }
    done_.notify_all();
    return true;
  }

  T wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<T> value_;
};

// Waits for `duration` (a part below one millisecond rounds up to the next millisecond).
// False when the stop was requested before the time was up.
inline bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(duration);
  // The predicate never holds, so the wait's answer cannot tell a timeout from a stop.
  never.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vostrelle::daemon
