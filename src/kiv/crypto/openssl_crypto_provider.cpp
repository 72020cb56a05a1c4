#include "kiv/crypto/openssl_crypto_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_handles.h"
#include "kiv/crypto/pq_glue.h"

namespace vostrelle::kiv {
namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kKemPublicKey = 1184;
constexpr std::size_t kKemSecretKey = 2400;
constexpr std::size_t kKemCiphertext = 1088;
constexpr std::size_t kDsaPublicKey = 1952;
constexpr std::size_t kDsaSecretKey = 4032;
constexpr std::size_t kDsaSignature = 3309;

const char* const kChaChaName = "ChaCha20-Poly1305";
const char* const kAesGcmName = "AES/GCM/NoPadding";

// Native code always gets a valid pointer, even for an empty input.
const std::uint8_t* in(ByteView bytes) {
  static const std::uint8_t scratch = 0;
  return bytes.empty() ? &scratch : bytes.data();
}
std::int64_t len(ByteView bytes) {
  return static_cast<std::int64_t>(bytes.size());
}

bool isAesKeySize(std::size_t size) {
  return size == 16 || size == 24 || size == 32;
}

using SealEntry = std::int32_t (*)(const std::uint8_t*, std::int64_t, const std::uint8_t*, std::int64_t,
                                   const std::uint8_t*, std::int64_t, const std::uint8_t*, std::int64_t,
                                   std::uint8_t*) noexcept;

Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData, SealEntry entry,
           const char* algorithm) {
  Bytes output(plaintext.size() + kTag);
  if (entry(in(key), len(key), in(nonce), len(nonce), in(plaintext), len(plaintext), in(associatedData),
            len(associatedData), output.data()) != 0) {
    throw StateError(std::string(algorithm) + " seal failed");
  }
  return output;
}

Bytes open(ByteView key, ByteView nonce, ByteView sealed, ByteView associatedData, SealEntry entry,
           const char* algorithm) {
  if (sealed.size() < kTag)
    throw CryptoException(std::string("AEAD authentication failed (") + algorithm + ")");
  Bytes output(sealed.size() - kTag);
  std::int32_t status =
      entry(in(key), len(key), in(nonce), len(nonce), in(sealed), len(sealed), in(associatedData),
            len(associatedData), output.empty() ? nullptr : output.data());
  if (status != 0) {
    secureWipe(output.data(), output.size());
    throw CryptoException(std::string(status == 2 ? "AEAD authentication failed (" : "AEAD open failed (") +
                          algorithm + ")");
  }
  return output;
}

// One EVP encryption context over key, nonce and associated data, fed piece by piece. Pieces go
// through in steps that fit EVP's int lengths.
class EvpSealing final : public AeadSealing {
 public:
  EvpSealing(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView associatedData,
             const char* algorithm)
      : algorithm_(algorithm) {
    ctx_.reset(cipher == nullptr ? nullptr : EVP_CIPHER_CTX_new());
    bool started = ctx_ != nullptr;
    if (started && nonce.size() == 12) {
      started = EVP_EncryptInit_ex2(ctx_.get(), cipher, in(key), in(nonce), nullptr) == 1;
    } else if (started) {
      // A longer nonce is set up after its length, so that it is not cut to 12 bytes.
      started = EVP_EncryptInit_ex2(ctx_.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
                nonce.size() <= static_cast<std::size_t>(INT32_MAX) &&
                EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                                    nullptr) == 1 &&
                EVP_EncryptInit_ex2(ctx_.get(), nullptr, in(key), in(nonce), nullptr) == 1;
    }
    if (!started) fail();
    feed(associatedData, nullptr);
  }
  void update(ByteView piece, std::uint8_t* out) override { feed(piece, out); }
  void finish(std::uint8_t* tag) override {
    int written = 0;
    std::uint8_t none[kTag];
    if (EVP_EncryptFinal_ex(ctx_.get(), none, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), tag) != 1) {
      fail();
    }
  }

 private:
  void feed(ByteView data, std::uint8_t* out) {
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (std::size_t done = 0; done < data.size();) {
      const int step = static_cast<int>(std::min(kStep, data.size() - done));
      int written = 0;
      if (EVP_EncryptUpdate(ctx_.get(), out == nullptr ? nullptr : out + done, &written, data.data() + done,
                            step) != 1 ||
          written != (out == nullptr ? written : step)) {
        fail();
      }
      done += static_cast<std::size_t>(step);
    }
  }
  [[noreturn]] void fail() const { throw StateError(std::string(algorithm_) + " seal failed"); }

  openssl::CipherCtx ctx_;
  const char* algorithm_;
};

// HMAC-SHA-256 fed incrementally, so that HKDF blocks need no concatenated copies. restart()
// begins a new MAC under the same key without setting the key up again.
class Hmac {
 public:
  explicit Hmac(ByteView key) {
    static char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC* mac = openssl::hmac();
    ctx_.reset(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
    if (!ctx_ || EVP_MAC_init(ctx_.get(), in(key), key.size(), params) != 1) fail();
  }
  void restart() {
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) fail();
  }
  void update(ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) fail();
  }
  void finish(std::uint8_t* out) {
    std::size_t written = 0;
    if (EVP_MAC_final(ctx_.get(), out, &written, 32) != 1 || written != 32) fail();
  }

 private:
  [[noreturn]] static void fail() { throw StateError("HMAC-SHA256 failed"); }
  openssl::MacCtx ctx_;
};

}  // namespace

ByteView firstBytes(ByteView bytes, const char* name) {
  if (bytes.size() < 32) {
    throw IndexError(std::string(name) + " must be at least 32 bytes, was " + std::to_string(bytes.size()));
  }
  return bytes.first(32);
}

// ---- AEAD -------------------------------------------------------------------------------

Bytes OpenSslCryptoProvider::aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView associatedData) const {
  if (!isAesKeySize(key.size())) throw ArgumentError("AES key must be 16, 24 or 32 bytes");
  if (nonce.size() < 12) throw ArgumentError("AES-GCM nonce must be at least 12 bytes");
  return seal(key, nonce, plaintext, associatedData, kiv_ck_aes_gcm_seal, kAesGcmName);
}

std::unique_ptr<AeadSealing> OpenSslCryptoProvider::aes256GcmSealing(ByteView key, ByteView nonce,
                                                                     ByteView associatedData) const {
  if (!isAesKeySize(key.size())) throw ArgumentError("AES key must be 16, 24 or 32 bytes");
  if (nonce.size() < 12) throw ArgumentError("AES-GCM nonce must be at least 12 bytes");
  const EVP_CIPHER* cipher = key.size() == 16   ? openssl::aes128Gcm()
                             : key.size() == 24 ? openssl::aes192Gcm()
                                                : openssl::aes256Gcm();
  return std::make_unique<EvpSealing>(cipher, key, nonce, associatedData, kAesGcmName);
}

Bytes OpenSslCryptoProvider::aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                                           ByteView associatedData) const {
  if (key.empty()) throw ArgumentError("Empty key");
  if (!isAesKeySize(key.size()) || nonce.size() < 12) {
    throw CryptoException(std::string("AEAD authentication failed (") + kAesGcmName + ")");
  }
  return open(key, nonce, sealed, associatedData, kiv_ck_aes_gcm_open, kAesGcmName);
}

Bytes OpenSslCryptoProvider::chaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                  ByteView associatedData) const {
  if (key.size() != 32) throw ArgumentError("ChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != 12) throw ArgumentError("ChaCha20-Poly1305 nonce must be 12 bytes");
  return seal(key, nonce, plaintext, associatedData, kiv_ck_chachapoly_seal, kChaChaName);
}

std::unique_ptr<AeadSealing> OpenSslCryptoProvider::chaCha20Poly1305Sealing(ByteView key, ByteView nonce,
                                                                            ByteView associatedData) const {
  if (key.size() != 32) throw ArgumentError("ChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != 12) throw ArgumentError("ChaCha20-Poly1305 nonce must be 12 bytes");
  return std::make_unique<EvpSealing>(openssl::chaCha20Poly1305(), key, nonce, associatedData, kChaChaName);
}

Bytes OpenSslCryptoProvider::chaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                                  ByteView associatedData) const {
  if (key.empty()) throw ArgumentError("Empty key");
  if (key.size() != 32 || nonce.size() != 12) {
    throw CryptoException(std::string("AEAD authentication failed (") + kChaChaName + ")");
  }
  return open(key, nonce, sealed, associatedData, kiv_ck_chachapoly_open, kChaChaName);
}

// ---- X25519 -----------------------------------------------------------------------------

KeyPair OpenSslCryptoProvider::x25519GenerateKeyPair() const {
  SecretBytes secret = randomBytes(32);
  secret[0] &= 0xF8;
  secret[31] = static_cast<std::uint8_t>((secret[31] & 0x3F) | 0x40);
  Bytes publicKey = x25519PublicKey(secret);
  return KeyPair{std::move(publicKey), std::move(secret)};
}

Bytes OpenSslCryptoProvider::x25519PublicKey(ByteView privateKey) const {
  ByteView k = firstBytes(privateKey, "X25519 private key");
  Bytes output(32);
  if (kiv_ck_x25519_public_key(k.data(), output.data()) != 0) throw StateError("X25519 public key failed");
  return output;
}

SecretBytes OpenSslCryptoProvider::x25519(ByteView privateKey, ByteView publicKey) const {
  ByteView k = firstBytes(privateKey, "X25519 private key");
  ByteView u = firstBytes(publicKey, "X25519 public key");
  SecretBytes output(32);
  if (kiv_ck_x25519(k.data(), u.data(), output.data()) != 0) throw StateError("X25519 agreement failed");
  // A small-order peer point gives all zeros (RFC 7748 section 6.1); refused whatever the glue did.
  std::uint8_t any = 0;
  for (std::uint8_t b : output) any |= b;
  if (any == 0) throw StateError("X25519 agreement failed");
  return output;
}

// ---- ML-KEM-768 -------------------------------------------------------------------------

KeyPair OpenSslCryptoProvider::mlKem768KeyPairFromSeed(ByteView d, ByteView z) const {
  if (d.size() != 32 || z.size() != 32)
    throw ArgumentError("ML-KEM keygen seeds d and z must be 32 bytes each");
  SecretBytes coins(64);
  std::copy(d.begin(), d.end(), coins.begin());
  std::copy(z.begin(), z.end(), coins.begin() + 32);
  Bytes publicKey(kKemPublicKey);
  SecretBytes secretKey(kKemSecretKey);
  int status = kiv_mlkem768_keypair_derand(publicKey.data(), secretKey.data(), coins.data());
  secureWipe(coins.data(), coins.size());
  if (status != 0) throw StateError("ML-KEM-768 key generation failed: " + std::to_string(status));
  return KeyPair{std::move(publicKey), std::move(secretKey)};
}

KemEncapsulation OpenSslCryptoProvider::mlKem768Encapsulate(ByteView publicKey) const {
  if (publicKey.size() != kKemPublicKey) throw ArgumentError("ML-KEM-768 public key must be 1184 bytes");
  if (kiv_mlkem768_check_pk(publicKey.data()) != 0) {
    throw ArgumentError("ML-KEM-768 public key failed the FIPS 203 modulus check");
  }
  SecretBytes coins = randomBytes(32);
  Bytes ciphertext(kKemCiphertext);
  SecretBytes sharedSecret(32);
  int status =
      kiv_mlkem768_enc_derand(ciphertext.data(), sharedSecret.data(), publicKey.data(), coins.data());
  secureWipe(coins.data(), coins.size());
  if (status != 0) throw ArgumentError("ML-KEM-768 public key failed the FIPS 203 modulus check");
  return KemEncapsulation{std::move(ciphertext), std::move(sharedSecret)};
}

SecretBytes OpenSslCryptoProvider::mlKem768Decapsulate(ByteView secretKey, ByteView ciphertext) const {
  if (secretKey.size() != kKemSecretKey) throw ArgumentError("ML-KEM-768 private key must be 2400 bytes");
  if (ciphertext.size() != kKemCiphertext) throw ArgumentError("ML-KEM-768 ciphertext must be 1088 bytes");
  SecretBytes sharedSecret(32);
  if (kiv_mlkem768_dec(sharedSecret.data(), ciphertext.data(), secretKey.data()) != 0) {
    throw ArgumentError("ML-KEM-768 private key failed the FIPS 203 hash check");
  }
  return sharedSecret;
}

// ---- Ed25519 ----------------------------------------------------------------------------

KeyPair OpenSslCryptoProvider::ed25519GenerateKeyPair() const {
  SecretBytes seed = randomBytes(32);
  Bytes publicKey(32);
  if (kiv_ed25519_public_key(publicKey.data(), seed.data()) != 0)
    throw StateError("Ed25519 key generation failed");
  return KeyPair{std::move(publicKey), std::move(seed)};
}

Bytes OpenSslCryptoProvider::ed25519PublicKey(ByteView seed) const {
  if (seed.size() != 32) throw ArgumentError("Ed25519 private key must be 32 bytes");
  Bytes publicKey(32);
  if (kiv_ed25519_public_key(publicKey.data(), seed.data()) != 0)
    throw StateError("Ed25519 key derivation failed");
  return publicKey;
}

Bytes OpenSslCryptoProvider::ed25519Sign(ByteView secretKey, ByteView message) const {
  ByteView seed = firstBytes(secretKey, "Ed25519 private key");
  Bytes signature(64);
  if (kiv_ed25519_sign(signature.data(), seed.data(), in(message), message.size()) != 0) {
    throw StateError("Ed25519 signing failed");
  }
  return signature;
}

bool OpenSslCryptoProvider::ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) const {
  ByteView k = firstBytes(publicKey, "Ed25519 public key");
  if (kiv_ed25519_public_key_is_valid(k.data()) != 0) throw ArgumentError("invalid public key");
  if (signature.size() != 64) return false;
  return kiv_ed25519_verify(signature.data(), k.data(), in(message), message.size()) == 0;
}

// ---- ML-DSA-65 --------------------------------------------------------------------------

KeyPair OpenSslCryptoProvider::mlDsa65GenerateKeyPair() const {
  SecretBytes seed = randomBytes(32);
  Bytes publicKey(kDsaPublicKey);
  SecretBytes secretKey(kDsaSecretKey);
  int status = kiv_mldsa65_keypair_derand(publicKey.data(), secretKey.data(), seed.data());
  secureWipe(seed.data(), seed.size());
  if (status != 0) throw StateError("ML-DSA-65 key generation failed: " + std::to_string(status));
  return KeyPair{std::move(publicKey), std::move(secretKey)};
}

Bytes OpenSslCryptoProvider::mlDsa65PublicKey(ByteView secretKey) const {
  if (secretKey.size() != kDsaSecretKey) throw ArgumentError("ML-DSA-65 private key must be 4032 bytes");
  Bytes publicKey(kDsaPublicKey);
  if (kiv_mldsa65_public_key(publicKey.data(), secretKey.data()) != 0) {
    throw CryptoException("ML-DSA-65 private key does not match the public key hash it carries");
  }
  return publicKey;
}

Bytes OpenSslCryptoProvider::mlDsa65Sign(ByteView secretKey, ByteView message) const {
  if (secretKey.size() != kDsaSecretKey) throw ArgumentError("ML-DSA-65 private key must be 4032 bytes");
  // FIPS 204's deterministic variant: rnd is 32 zero bytes, no randomness is drawn.
  static const std::uint8_t rnd[32] = {};
  Bytes signature(kDsaSignature);
  int status = kiv_mldsa65_sign_derand(signature.data(), in(message), message.size(), rnd, secretKey.data());
  if (status != 0) throw StateError("ML-DSA-65 signing failed: " + std::to_string(status));
  return signature;
}

bool OpenSslCryptoProvider::mlDsa65Verify(ByteView publicKey, ByteView message, ByteView signature) const {
  if (publicKey.size() != kDsaPublicKey || signature.size() != kDsaSignature) return false;
  return kiv_mldsa65_verify(signature.data(), in(message), message.size(), publicKey.data()) == 0;
}

// ---- Hashes, HMAC, HKDF, random bytes ---------------------------------------------------

Bytes OpenSslCryptoProvider::sha256(ByteView data) const {
  Bytes digest(32);
  unsigned int written = 0;
  const EVP_MD* md = openssl::sha256();
  if (md == nullptr || EVP_Digest(in(data), data.size(), digest.data(), &written, md, nullptr) != 1) {
    throw StateError("SHA-256 failed");
  }
  return digest;
}

Bytes OpenSslCryptoProvider::sha3_256(ByteView data) const {
  Bytes digest(32);
  if (kiv_sha3_256(digest.data(), in(data), data.size()) != 0) throw StateError("Check failed.");
  return digest;
}

Bytes OpenSslCryptoProvider::shake256(ByteView data, std::int64_t outputLength) const {
  if (outputLength < 0) throw ArgumentError("SHAKE256 output length must not be negative");
  Bytes output(static_cast<std::size_t>(outputLength));
  static std::uint8_t scratch = 0;
  if (kiv_shake256(output.empty() ? &scratch : output.data(), output.size(), in(data), data.size()) != 0) {
    throw StateError("Check failed.");
  }
  return output;
}

SecretBytes OpenSslCryptoProvider::hmacSha256(ByteView key, ByteView data) const {
  SecretBytes mac(32);
  Hmac hmac(key);
  hmac.update(data);
  hmac.finish(mac.data());
  return mac;
}

SecretBytes OpenSslCryptoProvider::hkdfSha256(ByteView inputKeyMaterial, std::optional<ByteView> salt,
                                              ByteView info, std::int64_t length) const {
  if (length < 0) throw ArgumentError("HKDF output length must not be negative");
  if (length > kMaxHkdfLength) throw ArgumentError("HKDF may only be used for 255 * HashLen bytes of output");
  static const std::uint8_t zeroSalt[32] = {};
  SecretBytes prk = hmacSha256(salt ? *salt : ByteView(zeroSalt), inputKeyMaterial);
  SecretBytes output(static_cast<std::size_t>(length));
  SecretBytes block(32);
  std::size_t written = 0;
  Hmac hmac(prk);
  for (std::uint8_t counter = 1; written < output.size(); ++counter) {
    if (counter > 1) {
      hmac.restart();
      hmac.update(block);
    }
    hmac.update(info);
    hmac.update(ByteView(&counter, 1));
    hmac.finish(block.data());
    std::size_t take = std::min<std::size_t>(32, output.size() - written);
    std::copy_n(block.begin(), take, output.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
  return output;
}

SecretBytes OpenSslCryptoProvider::randomBytes(std::int64_t count) const {
  if (count < 0) throw ArgumentError("Random byte count must not be negative");
  SecretBytes bytes(static_cast<std::size_t>(count));
  if (!bytes.empty()) random_.nextBytes(bytes);
  return bytes;
}

}  // namespace vostrelle::kiv
