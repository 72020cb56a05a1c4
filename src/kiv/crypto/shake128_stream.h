// SHAKE-128 as the accumulated known-answer tests use it: a deterministic byte stream read
// from the XOF of the empty string, and an accumulator that absorbs outputs. Test-only.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::test {

// OpenSSL 3.0 squeezes an XOF only once, so the stream is produced in full up front.
class Shake128Stream final : public kiv::RandomSource {
 public:
  explicit Shake128Stream(std::size_t length) : bytes_(length) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_shake128(), nullptr) == 1 &&
              EVP_DigestFinalXOF(ctx, bytes_.data(), bytes_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHAKE-128 stream failed");
  }
  Bytes take(std::size_t n) {
    Bytes out(n);
    nextBytes(out);
    return out;
  }
  void nextBytes(std::span<std::uint8_t> out) const override {
    if (out.size() > bytes_.size() - used_) throw std::logic_error("stream exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
  }

 private:
  Bytes bytes_;
  mutable std::size_t used_ = 0;
};

class Shake128Accumulator {
 public:
  Shake128Accumulator() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, EVP_shake128(), nullptr) != 1) {
      throw std::runtime_error("SHAKE-128 accumulator failed");
    }
  }
  ~Shake128Accumulator() { EVP_MD_CTX_free(ctx_); }
  Shake128Accumulator(const Shake128Accumulator&) = delete;
  Shake128Accumulator& operator=(const Shake128Accumulator&) = delete;

  void write(ByteView bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  Bytes digest() {
    Bytes out(32);
    EVP_DigestFinalXOF(ctx_, out.data(), out.size());
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace vostrelle::test
