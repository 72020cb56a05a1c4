// A RandomSource for tests: hands out a given byte string in order, then fails, so that
// randomised operations become reproducible and a test that draws more than it gave is wrong.
// Counts its calls and the bytes drawn. Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::test {

class FixedRandomSource final : public kiv::RandomSource {
 public:
  explicit FixedRandomSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  void nextBytes(std::span<std::uint8_t> out) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_;
    if (out.size() > bytes_.size() - used_) throw std::logic_error("FixedRandomSource exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
  }
  int calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  std::size_t drawn() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return used_;
  }

 private:
  Bytes bytes_;
  mutable std::mutex mutex_;
  mutable std::size_t used_ = 0;
  mutable int calls_ = 0;
};

}  // namespace vostrelle::test
