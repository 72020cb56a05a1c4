// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 with a SHA3-256 combiner, as published by
// the IETF CFRG. Every primitive comes from the CryptoProvider, so a provider over a scripted
// random source makes key generation and encapsulation reproducible. Stateless.
//
//   secret key  := seed (32); SHAKE256(seed, 96) = d (32) || z (32) || X25519 secret (32)
//   public key  := ML-KEM-768 encapsulation key (1184) || X25519 public (32)      1216 bytes
//   ciphertext  := ML-KEM-768 ciphertext (1088) || ephemeral X25519 public (32)   1120 bytes
//   shared      := SHA3-256(ss_M || ss_X || ct_X || pk_X || label)                  32 bytes
//
// Every intermediate secret is wiped as soon as it has been used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::kiv {

class XWing {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 1216;
  static constexpr std::size_t kCiphertextSize = 1120;
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::array<std::uint8_t, 6> kLabel{0x5C, 0x2E, 0x2F, 0x2F, 0x5E, 0x5C};

  struct Expanded {
    KeyPair mlKem;
    SecretBytes x25519Secret;
    Bytes x25519Public;
  };

  static Expanded expand(const CryptoProvider& provider, ByteView seed);
  static SecretBytes combiner(const CryptoProvider& provider, ByteView mlKemShared, ByteView x25519Shared,
                              ByteView x25519Ciphertext, ByteView x25519Public);

  // Public key 1216 bytes, secret key the 32-byte seed.
  static KeyPair generateKeyPair(const CryptoProvider& provider);
  static Bytes publicKeyOf(const CryptoProvider& provider, ByteView seed);
  static KemEncapsulation encapsulate(const CryptoProvider& provider, ByteView publicKey);
  static SecretBytes decapsulate(const CryptoProvider& provider, ByteView secretKey, ByteView ciphertext);
};

}  // namespace vostrelle::kiv
