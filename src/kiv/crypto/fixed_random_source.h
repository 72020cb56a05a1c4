// A RandomSource for tests: hands out a given byte string in order and counts its calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::kiv::test {

class FixedRandomSource final : public RandomSource {
 public:
  explicit FixedRandomSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  void nextBytes(std::span<std::uint8_t> out) const override {
    ++calls_;
    if (out.size() > bytes_.size() - used_) throw std::logic_error("FixedRandomSource exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
  }
  int calls() const { return calls_; }

 private:
  Bytes bytes_;
  mutable std::size_t used_ = 0;
  mutable std::atomic<int> calls_ = 0;
};

}  // namespace vostrelle::kiv::test
