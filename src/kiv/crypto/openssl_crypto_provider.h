// The CryptoProvider of this system: OpenSSL for the classical primitives, PQClean for
// ML-KEM-768 and ML-DSA-65, reached through the kiv_ functions of native_glue.h and pq_glue.h.
// It checks sizes, allocates results and turns native statuses into exceptions. Stateless apart
// from its random source, so one instance serves every thread.
#pragma once

#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::kiv {

class OpenSslCryptoProvider final : public CryptoProvider {
 public:
  // Largest hkdfSha256 output: 255 blocks of SHA-256.
  static constexpr std::int64_t kMaxHkdfLength = 255 * 32;

  // `random` must outlive the provider.
  explicit OpenSslCryptoProvider(const RandomSource& random) noexcept : random_(random) {}

  Bytes aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView associatedData) const override;
  Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                      ByteView associatedData) const override;
  std::unique_ptr<AeadSealing> aes256GcmSealing(ByteView key, ByteView nonce,
                                                ByteView associatedData) const override;
  Bytes chaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                             ByteView associatedData) const override;
  Bytes chaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                             ByteView associatedData) const override;
  std::unique_ptr<AeadSealing> chaCha20Poly1305Sealing(ByteView key, ByteView nonce,
                                                       ByteView associatedData) const override;
  KeyPair ed25519GenerateKeyPair() const override;
  Bytes ed25519PublicKey(ByteView seed) const override;
  Bytes ed25519Sign(ByteView secretKey, ByteView message) const override;
  bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) const override;
  SecretBytes hkdfSha256(ByteView inputKeyMaterial, std::optional<ByteView> salt, ByteView info,
                         std::int64_t length) const override;
  KeyPair mlDsa65GenerateKeyPair() const override;
  Bytes mlDsa65PublicKey(ByteView secretKey) const override;
  Bytes mlDsa65Sign(ByteView secretKey, ByteView message) const override;
  bool mlDsa65Verify(ByteView publicKey, ByteView message, ByteView signature) const override;
  SecretBytes mlKem768Decapsulate(ByteView secretKey, ByteView ciphertext) const override;
  KemEncapsulation mlKem768Encapsulate(ByteView publicKey) const override;
  KeyPair mlKem768KeyPairFromSeed(ByteView d, ByteView z) const override;
  SecretBytes randomBytes(std::int64_t count) const override;
  Bytes sha256(ByteView data) const override;
  Bytes sha3_256(ByteView data) const override;
  Bytes shake256(ByteView data, std::int64_t outputLength) const override;
  SecretBytes x25519(ByteView privateKey, ByteView publicKey) const override;
  KeyPair x25519GenerateKeyPair() const override;
  Bytes x25519PublicKey(ByteView privateKey) const override;

  // HMAC-SHA-256 of `data` under `key`.
  SecretBytes hmacSha256(ByteView key, ByteView data) const;

 private:
  const RandomSource& random_;
};

// The size guard for X25519 and Ed25519 keys: the first 32 bytes of `bytes`; fewer is an
// IndexError "<name> must be at least 32 bytes, was <size>".
ByteView firstBytes(ByteView bytes, const char* name);

}  // namespace vostrelle::kiv
