// The failure of a cryptographic check (an AEAD tag that does not verify, a missing key).
// Its own kind, deliberately not an argument error: ingest counts it as a refusal.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vostrelle::kiv {

class CryptoException : public std::runtime_error {
 public:
  explicit CryptoException(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace vostrelle::kiv
