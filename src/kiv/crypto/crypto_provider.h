// The one interface through which the protocol and the sharing layers reach every
// cryptographic primitive. Implementations keep no mutable state, so one instance serves
// every thread without locking; `provider()` is the process-wide one.
//
// Sizes (bytes): AES-GCM key 16/24/32, nonce >= 12; ChaCha20-Poly1305 key 32, nonce 12; both
// AEADs append a 16-byte tag. X25519 keys and secrets 32. Ed25519 seed 32, public key 32,
// signature 64. ML-KEM-768 public key 1184, secret key 2400, ciphertext 1088, secret 32.
// ML-DSA-65 public key 1952, secret key 4032, signature 3309.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace vostrelle::kiv {

// Public and secret key bytes; the maker of the pair decides each half's layout.
struct KeyPair {
  Bytes publicKey;
  SecretBytes secretKey;
};

// A KEM ciphertext for the key's owner and the shared secret the sender keeps.
struct KemEncapsulation {
  Bytes ciphertext;
  SecretBytes sharedSecret;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte of `bytes` with random bytes.
  virtual void nextBytes(std::span<std::uint8_t> bytes) const = 0;
};

// The operating system's generator (getrandom(2)). Stateless and thread-safe.
class SystemRandomSource final : public RandomSource {
 public:
  static const SystemRandomSource& instance();
  void nextBytes(std::span<std::uint8_t> bytes) const override;
};

// An AEAD seal made piece by piece: the bytes `update` writes for each piece, in order, and then
// the tag are the one-call seal of all the pieces together. One thread at a time.
class AeadSealing {
 public:
  static constexpr std::size_t kTagLength = 16;
  virtual ~AeadSealing() = default;
  // Seals the next piece into `out`, which has room for as many bytes (it may be the piece).
  virtual void update(ByteView piece, std::uint8_t* out) = 0;
  // The tag into `tag` (kTagLength bytes), after the last piece; nothing may follow.
  virtual void finish(std::uint8_t* tag) = 0;
};

// Operations in alphabetical order. Argument errors, state errors, index errors and
// CryptoException carry the messages documented with each back end.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;

  virtual Bytes aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                              ByteView associatedData) const = 0;
  virtual Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                              ByteView associatedData) const = 0;
  // `aes256GcmSeal` piece by piece; the same refusals, when it is begun.
  virtual std::unique_ptr<AeadSealing> aes256GcmSealing(ByteView key, ByteView nonce,
                                                        ByteView associatedData) const = 0;
  virtual Bytes chaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                     ByteView associatedData) const = 0;
  virtual Bytes chaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                                     ByteView associatedData) const = 0;
  virtual std::unique_ptr<AeadSealing> chaCha20Poly1305Sealing(ByteView key, ByteView nonce,
                                                               ByteView associatedData) const = 0;
  virtual KeyPair ed25519GenerateKeyPair() const = 0;
  // The public key of a 32-byte seed.
  virtual Bytes ed25519PublicKey(ByteView seed) const = 0;
  virtual Bytes ed25519Sign(ByteView secretKey, ByteView message) const = 0;
  virtual bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) const = 0;
  virtual SecretBytes hkdfSha256(ByteView inputKeyMaterial, std::optional<ByteView> salt, ByteView info,
                                 std::int64_t length) const = 0;
  virtual KeyPair mlDsa65GenerateKeyPair() const = 0;
  // The public key a secret key was made with; CryptoException when the key's parts disagree.
  virtual Bytes mlDsa65PublicKey(ByteView secretKey) const = 0;
  virtual Bytes mlDsa65Sign(ByteView secretKey, ByteView message) const = 0;
  virtual bool mlDsa65Verify(ByteView publicKey, ByteView message, ByteView signature) const = 0;
  virtual SecretBytes mlKem768Decapsulate(ByteView secretKey, ByteView ciphertext) const = 0;
  virtual KemEncapsulation mlKem768Encapsulate(ByteView publicKey) const = 0;
  virtual KeyPair mlKem768KeyPairFromSeed(ByteView d, ByteView z) const = 0;
  virtual SecretBytes randomBytes(std::int64_t count) const = 0;
  virtual Bytes sha256(ByteView data) const = 0;
  virtual Bytes sha3_256(ByteView data) const = 0;
  virtual Bytes shake256(ByteView data, std::int64_t outputLength) const = 0;
  virtual SecretBytes x25519(ByteView privateKey, ByteView publicKey) const = 0;
  virtual KeyPair x25519GenerateKeyPair() const = 0;
  virtual Bytes x25519PublicKey(ByteView privateKey) const = 0;
};

// The process-wide provider, created on first use over SystemRandomSource and never destroyed.
const CryptoProvider& provider();

}  // namespace vostrelle::kiv
