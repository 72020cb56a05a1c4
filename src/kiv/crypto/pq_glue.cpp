// ML-KEM-768 and ML-DSA-65 over PQClean's reference code, with the two FIPS 203 key checks that
// PQClean leaves out and the fixed randomness that deterministic key generation and signing
// need.
#include "kiv/crypto/pq_glue.h"

#include <openssl/crypto.h>

#include <cstring>

#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/pqclean_random.h"

// Only the two api.h headers: the libraries' other headers define bare macros (K, L, N, Q,
// randombytes) that would leak into our code.
extern "C" {
#include "crypto_kem/ml-kem-768/clean/api.h"
#include "crypto_sign/ml-dsa-65/clean/api.h"

// Declared by PQClean only in its internal kem.h.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                 const uint8_t* coins);
}

namespace {

constexpr std::size_t kKemPublicKey = PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES;
constexpr std::size_t kKemSecretKey = PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES;
// Layout of the decapsulation key: dk_PKE (384 k bytes) | ek | H(ek) | z.
constexpr std::size_t kKemVectorBytes = 3 * 384;
constexpr std::size_t kKemEmbeddedKey = kKemVectorBytes;
constexpr std::size_t kKemKeyHash = kKemEmbeddedKey + kKemPublicKey;
constexpr std::size_t kQ = 3329;

constexpr std::size_t kDsaSeed = 32;
constexpr std::size_t kDsaPublicKey = PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES;
constexpr std::size_t kDsaSecretKey = PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES;
constexpr std::size_t kDsaSignature = PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES;
constexpr int kDrawFailed = -3;

static_assert(kKemSecretKey == kKemKeyHash + 64);

}  // namespace

extern "C" {

int kiv_mlkem768_keypair_derand(std::uint8_t* publicKey, std::uint8_t* secretKey,
                                const std::uint8_t* coins) noexcept {
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(publicKey, secretKey, coins);
}

// FIPS 203 section 7.2: ByteEncode12(ByteDecode12(ek)) == ek, i.e. every pair of 12-bit
// coefficients packed in three bytes is reduced modulo q. The trailing 32 bytes are the seed.
int kiv_mlkem768_check_pk(const std::uint8_t* publicKey) noexcept {
  unsigned bad = 0;
  for (std::size_t i = 0; i < kKemVectorBytes; i += 3) {
    unsigned a = publicKey[i] | ((publicKey[i + 1] & 0x0Fu) << 8);
    unsigned b = (publicKey[i + 1] >> 4) | (static_cast<unsigned>(publicKey[i + 2]) << 4);
    bad |= static_cast<unsigned>(a >= kQ) | static_cast<unsigned>(b >= kQ);
  }
  return bad == 0 ? 0 : -1;
}

int kiv_mlkem768_enc_derand(std::uint8_t* ciphertext, std::uint8_t* sharedSecret,
                            const std::uint8_t* publicKey, const std::uint8_t* coins) noexcept {
  if (kiv_mlkem768_check_pk(publicKey) != 0) return -1;
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(ciphertext, sharedSecret, publicKey, coins);
}

// FIPS 203 section 7.3: H(dk[384k : 768k + 32]) == dk[768k + 32 : 768k + 64].
int kiv_mlkem768_check_sk(const std::uint8_t* secretKey) noexcept {
  std::uint8_t hash[32];
  if (kiv_sha3_256(hash, secretKey + kKemEmbeddedKey, kKemPublicKey) != 0) return -1;
  return CRYPTO_memcmp(hash, secretKey + kKemKeyHash, sizeof hash) == 0 ? 0 : -1;
}

int kiv_mlkem768_dec(std::uint8_t* sharedSecret, const std::uint8_t* ciphertext,
                     const std::uint8_t* secretKey) noexcept {
  if (kiv_mlkem768_check_sk(secretKey) != 0) return -1;
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(sharedSecret, ciphertext, secretKey);
}

// PQClean's key generation draws exactly the 32-byte seed; scripting it makes the call
// ML-DSA.KeyGen_internal(seed). A library that drew more, or draws that could not be watched,
// give -3 with the outputs wiped; one that drew less gives -2.
int kiv_mldsa65_keypair_derand(std::uint8_t* publicKey, std::uint8_t* secretKey,
                               const std::uint8_t* seed) noexcept {
  vostrelle::kiv::RandomDraws draws({seed, kDsaSeed});
  int status = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(publicKey, secretKey);
  if (draws.failed()) {
    OPENSSL_cleanse(publicKey, kDsaPublicKey);
    OPENSSL_cleanse(secretKey, kDsaSecretKey);
    return kDrawFailed;
  }
  if (status == 0 && draws.remaining() != 0) return -2;
  return status;
}

// PQClean's signing draws rnd once, after computing mu; the rejection loop reuses it.
int kiv_mldsa65_sign_derand(std::uint8_t* signature, const std::uint8_t* message, std::size_t messageLength,
                            const std::uint8_t* rnd, const std::uint8_t* secretKey) noexcept {
  static const std::uint8_t emptyContext = 0;
  vostrelle::kiv::RandomDraws draws({rnd, 32});
  std::size_t length = 0;
  int status = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature, &length, message, messageLength,
                                                               &emptyContext, 0, secretKey);
  if (draws.failed()) {
    OPENSSL_cleanse(signature, kDsaSignature);
    return kDrawFailed;
  }
  if (status == 0 && (draws.remaining() != 0 || length != kDsaSignature)) return -2;
  return status;
}

int kiv_mldsa65_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t messageLength,
                       const std::uint8_t* publicKey) noexcept {
  static const std::uint8_t emptyContext = 0;
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature, kDsaSignature, message, messageLength,
                                                      &emptyContext, 0, publicKey);
}

}  // extern "C"
