// `Boxed<T>`: an immutable T kept on the heap, so that a large but rarely held alternative of a
// variant costs the variant a pointer instead of its whole size. A value, not a handle: copies
// share the one immutable T, and equality compares the Ts. Never empty: a move copies the
// pointer, so the source still holds its value.
// Immutable; safe to share between threads.
#pragma once

#include <memory>
#include <utility>

namespace vostrelle::sharing::sync::models {

template <typename T>
class Boxed {
 public:
  Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: converts as T would
  Boxed(const Boxed&) noexcept = default;
  Boxed& operator=(const Boxed&) noexcept = default;
  ~Boxed() = default;

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace vostrelle::sharing::sync::models
