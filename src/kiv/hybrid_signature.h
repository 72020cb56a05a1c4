// Ed25519 and ML-DSA-65 side by side over the same message bytes; a signature holds only
// when both halves verify. Stateless; safe from any thread.
//
//   public key := Ed25519 public (32) || ML-DSA-65 public (1952)        1984 bytes
//   secret key := Ed25519 seed (32)   || ML-DSA-65 secret (4032)        4064 bytes
//   signature  := Ed25519 sig (64)    || ML-DSA-65 sig (3309)           3373 bytes
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::kiv {

class HybridSignature {
 public:
  static constexpr std::size_t kPublicKeySize = 1984;
  static constexpr std::size_t kSecretKeySize = 4064;
  static constexpr std::size_t kSignatureSize = 3373;

  static KeyPair generateKeyPair(const CryptoProvider& provider);
  // The public key of a secret key; ArgumentError for a wrong size, CryptoException for an
  // ML-DSA half whose parts disagree.
  static Bytes publicKeyOf(const CryptoProvider& provider, ByteView secretKey);
  static Bytes sign(const CryptoProvider& provider, ByteView secretKey, ByteView message);
  // False for wrong sizes, a failing half or any provider error; never throws.
  static bool verify(const CryptoProvider& provider, ByteView publicKey, ByteView message,
                     ByteView signature) noexcept;
};

}  // namespace vostrelle::kiv
