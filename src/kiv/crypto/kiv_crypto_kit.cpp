// The AEAD and X25519 entries over OpenSSL EVP.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_handles.h"

namespace vostrelle::kiv {
namespace {

constexpr std::int64_t kTagSize = 16;
// EVP takes int lengths; longer inputs go through in chunks of this size.
constexpr std::int64_t kChunk = std::int64_t{1} << 30;

enum class Aead { ChaChaPoly, AesGcm };

struct Input {
  const std::uint8_t* data;
  std::int64_t size;
};

// A null pointer or a length below 1 is an empty input.
Input input(const std::uint8_t* data, std::int64_t size) {
  static const std::uint8_t scratch = 0;
  if (data == nullptr || size < 1) return {&scratch, 0};
  return {data, size};
}

bool nonceAccepted(Aead aead, Input nonce) {
  return aead == Aead::ChaChaPoly ? nonce.size == 12 : nonce.size >= 12;
}

const EVP_CIPHER* cipherFor(Aead aead, std::int64_t keySize) {
  if (aead == Aead::ChaChaPoly) return keySize == 32 ? openssl::chaCha20Poly1305() : nullptr;
  switch (keySize) {
    case 16:
      return openssl::aes128Gcm();
    case 24:
      return openssl::aes192Gcm();
    case 32:
      return openssl::aes256Gcm();
    default:
      return nullptr;
  }
}

// For any IV but the default 12 bytes: the cipher first, then the IV length, and only then key
// and IV. Setting key and IV together with the cipher would fix a 12-byte IV and silently cut
// longer GCM nonces. The 12-byte case takes the single call, which is measurably cheaper for
// small messages.
openssl::CipherCtx start(const EVP_CIPHER* cipher, Input key, Input nonce, int encrypt) {
  openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (nonce.size == 12) {
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data, nonce.data, encrypt, nullptr) != 1) return nullptr;
    return ctx;
  }
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt, nullptr) != 1) return nullptr;
  if (nonce.size > INT32_MAX ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data, nonce.data, encrypt, nullptr) != 1) return nullptr;
  return ctx;
}

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, Input in) {
  for (std::int64_t done = 0; done < in.size;) {
    int step = static_cast<int>(std::min(kChunk, in.size - done));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, in.data + done, step) != 1) {
      return false;
    }
    done += step;
  }
  return true;
}

// The scratch output for a caller that passed none; no exception may leave an entry.
bool resize(std::vector<std::uint8_t>& buffer, std::int64_t size) noexcept {
  try {
    buffer.resize(static_cast<std::size_t>(size));
    return true;
  } catch (...) {
    return false;
  }
}

std::int32_t seal(Aead aead, const std::uint8_t* keyPtr, std::int64_t keyLength, const std::uint8_t* noncePtr,
                  std::int64_t nonceLength, const std::uint8_t* plaintextPtr, std::int64_t plaintextLength,
                  const std::uint8_t* adPtr, std::int64_t adLength, std::uint8_t* output) {
  Input key = input(keyPtr, keyLength);
  Input nonce = input(noncePtr, nonceLength);
  Input plaintext = input(plaintextPtr, plaintextLength);
  Input ad = input(adPtr, adLength);
  if (!nonceAccepted(aead, nonce)) return 1;
  const EVP_CIPHER* cipher = cipherFor(aead, key.size);
  if (cipher == nullptr) return 1;
  std::vector<std::uint8_t> spare;
  if (output == nullptr) {  // computed all the same, so that refusals do not depend on it
    if (!resize(spare, plaintext.size + kTagSize)) return 1;
    output = spare.data();
  }
  openssl::CipherCtx ctx = start(cipher, key, nonce, 1);
  int written = 0;
  if (!ctx || !update(ctx.get(), nullptr, ad) || !update(ctx.get(), output, plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), output + plaintext.size, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, output + plaintext.size) != 1) {
    OPENSSL_cleanse(output, static_cast<std::size_t>(plaintext.size + kTagSize));
    return 1;
  }
  return 0;
}

std::int32_t open(Aead aead, const std::uint8_t* keyPtr, std::int64_t keyLength, const std::uint8_t* noncePtr,
                  std::int64_t nonceLength, const std::uint8_t* inputPtr, std::int64_t inputLength,
                  const std::uint8_t* adPtr, std::int64_t adLength, std::uint8_t* output) {
  Input sealed = input(inputPtr, inputLength);
  if (sealed.size < kTagSize) return 2;
  Input nonce = input(noncePtr, nonceLength);
  if (!nonceAccepted(aead, nonce)) return 1;
  Input key = input(keyPtr, keyLength);
  Input ad = input(adPtr, adLength);
  const EVP_CIPHER* cipher = cipherFor(aead, key.size);
  if (cipher == nullptr) return 2;
  Input ciphertext{sealed.data, sealed.size - kTagSize};
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data + ciphertext.size, kTagSize);
  std::vector<std::uint8_t> spare;
  if (output == nullptr) {
    if (!resize(spare, ciphertext.size)) return 1;
    output = spare.data();
  }
  // Decrypted in place for speed; a failure below wipes what was written, so no
  // unauthenticated plaintext is left behind.
  openssl::CipherCtx ctx = start(cipher, key, nonce, 0);
  if (!ctx) return 2;
  int written = 0;
  bool ok = update(ctx.get(), nullptr, ad) && update(ctx.get(), output, ciphertext) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), output + ciphertext.size, &written) == 1;
  if (!ok) {
    OPENSSL_cleanse(output, static_cast<std::size_t>(ciphertext.size));
    return 2;
  }
  return 0;
}

openssl::PKey x25519Private(const std::uint8_t* privateKey) {
  return openssl::PKey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, privateKey, 32));
}

}  // namespace
}  // namespace vostrelle::kiv

using vostrelle::kiv::Aead;

extern "C" {

std::int32_t kiv_ck_chachapoly_seal(const std::uint8_t* key, std::int64_t keyLength,
                                    const std::uint8_t* nonce, std::int64_t nonceLength,
                                    const std::uint8_t* plaintext, std::int64_t plaintextLength,
                                    const std::uint8_t* associatedData, std::int64_t associatedDataLength,
                                    std::uint8_t* output) noexcept {
  return vostrelle::kiv::seal(Aead::ChaChaPoly, key, keyLength, nonce, nonceLength, plaintext,
                              plaintextLength, associatedData, associatedDataLength, output);
}

std::int32_t kiv_ck_chachapoly_open(const std::uint8_t* key, std::int64_t keyLength,
                                    const std::uint8_t* nonce, std::int64_t nonceLength,
                                    const std::uint8_t* input, std::int64_t inputLength,
                                    const std::uint8_t* associatedData, std::int64_t associatedDataLength,
                                    std::uint8_t* output) noexcept {
  return vostrelle::kiv::open(Aead::ChaChaPoly, key, keyLength, nonce, nonceLength, input, inputLength,
                              associatedData, associatedDataLength, output);
}

std::int32_t kiv_ck_aes_gcm_seal(const std::uint8_t* key, std::int64_t keyLength, const std::uint8_t* nonce,
                                 std::int64_t nonceLength, const std::uint8_t* plaintext,
                                 std::int64_t plaintextLength, const std::uint8_t* associatedData,
                                 std::int64_t associatedDataLength, std::uint8_t* output) noexcept {
  return vostrelle::kiv::seal(Aead::AesGcm, key, keyLength, nonce, nonceLength, plaintext, plaintextLength,
                              associatedData, associatedDataLength, output);
}

std::int32_t kiv_ck_aes_gcm_open(const std::uint8_t* key, std::int64_t keyLength, const std::uint8_t* nonce,
                                 std::int64_t nonceLength, const std::uint8_t* input,
                                 std::int64_t inputLength, const std::uint8_t* associatedData,
                                 std::int64_t associatedDataLength, std::uint8_t* output) noexcept {
  return vostrelle::kiv::open(Aead::AesGcm, key, keyLength, nonce, nonceLength, input, inputLength,
                              associatedData, associatedDataLength, output);
}

std::int32_t kiv_ck_x25519_public_key(const std::uint8_t* privateKey, std::uint8_t* output) noexcept {
  if (privateKey == nullptr) return 1;
  vostrelle::kiv::openssl::PKey key = vostrelle::kiv::x25519Private(privateKey);
  std::uint8_t publicKey[32];
  std::size_t length = sizeof publicKey;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length) != 1 || length != 32) return 1;
  if (output != nullptr) std::memcpy(output, publicKey, 32);
  return 0;
}

// OpenSSL refuses to derive an all-zero secret (a small-order peer point); that is status 1.
std::int32_t kiv_ck_x25519(const std::uint8_t* privateKey, const std::uint8_t* publicKey,
                           std::uint8_t* output) noexcept {
  if (privateKey == nullptr || publicKey == nullptr) return 1;
  vostrelle::kiv::openssl::PKey key = vostrelle::kiv::x25519Private(privateKey);
  if (!key) return 1;
  vostrelle::kiv::openssl::PKey peer(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, publicKey, 32));
  if (!peer) return 1;
  vostrelle::kiv::openssl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::uint8_t secret[32];
  std::size_t length = sizeof secret;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret, &length) == 1 && length == 32;
  if (ok && output != nullptr) std::memcpy(output, secret, 32);
  OPENSSL_cleanse(secret, sizeof secret);
  return ok ? 0 : 1;
}

}  // extern "C"
