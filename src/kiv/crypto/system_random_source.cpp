#include <sys/random.h>

#include <cerrno>

#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/crypto/openssl_crypto_provider.h"

namespace vostrelle::kiv {

const SystemRandomSource& SystemRandomSource::instance() {
  static const SystemRandomSource source;
  return source;
}

void SystemRandomSource::nextBytes(std::span<std::uint8_t> bytes) const {
  std::uint8_t* next = bytes.data();
  std::size_t remaining = bytes.size();
  // getrandom may return fewer bytes than asked for large requests or when interrupted.
  while (remaining > 0) {
    ssize_t got = getrandom(next, remaining, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw StateError("getrandom failed: " + lastError());
    }
    next += got;
    remaining -= static_cast<std::size_t>(got);
  }
}

const CryptoProvider& provider() {
  // Created once under the initialisation lock of function-local statics and never destroyed,
  // so that it stays usable from threads still running while the process exits.
  static const CryptoProvider* const instance = new OpenSslCryptoProvider(SystemRandomSource::instance());
  return *instance;
}

}  // namespace vostrelle::kiv
