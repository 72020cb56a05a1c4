// Ed25519 (RFC 8032) over OpenSSL, and the public-key check that refuses small-order,
// non-canonical and off-curve encodings before any signature is checked.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_handles.h"

extern "C" {

const std::uint8_t kiv_order8_y1[32] = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                                        0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                                        0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
const std::uint8_t kiv_order8_y2[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                        0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                        0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};

}  // extern "C"

namespace vostrelle::kiv {
namespace {

// One import per operation: turning the seed into a key costs a scalar multiplication.
openssl::PKey ed25519Private(const std::uint8_t* seed) {
  return openssl::PKey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed, 32));
}

struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

bool allEqual(const std::uint8_t* bytes, std::size_t from, std::size_t to, std::uint8_t value) {
  for (std::size_t i = from; i <= to; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// RFC 8032 section 5.1.3, steps 2 and 3: some x satisfies x^2 = (y^2 - 1) / (d y^2 + 1) mod p,
// decided by Euler's criterion. y is already known to be below p. Answers false when the
// arithmetic itself fails, so that a failure refuses the key.
bool decodesToPoint(const std::uint8_t* encoded) {
  std::uint8_t bytes[32];
  std::memcpy(bytes, encoded, 32);
  bool xOdd = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_lebin2bn(bytes, 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
      w(BN_new()), e(BN_new()), t(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t || !one) return false;
  bool ok =
      BN_set_word(one.get(), 1) == 1 &&
      // p = 2^255 - 19
      BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
      // d = -121665 / 121666 mod p
      BN_set_word(t.get(), 121666) == 1 && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
      BN_set_word(t.get(), 121665) == 1 && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1 &&
      // u = y^2 - 1, v = d y^2 + 1
      BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
      // v is never 0 (-1/d is not a square), so the inverse exists.
      BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
      BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get()) == 1;
  if (!ok) return false;
  if (BN_is_zero(w.get())) return !xOdd;  // x = 0 has no odd encoding
  // w^((p - 1) / 2) is 1 exactly when w is a non-zero square.
  if (BN_sub(e.get(), p.get(), one.get()) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()) != 1) {
    return false;
  }
  return BN_is_one(t.get());
}

}  // namespace
}  // namespace vostrelle::kiv

extern "C" {

int kiv_ed25519_public_key(std::uint8_t* publicKey, const std::uint8_t* seed) noexcept {
  vostrelle::kiv::openssl::PKey key = vostrelle::kiv::ed25519Private(seed);
  std::size_t length = 32;
  return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length) == 1 && length == 32 ? 0 : -1;
}

int kiv_ed25519_sign(std::uint8_t* signature, const std::uint8_t* seed, const std::uint8_t* message,
                     std::size_t messageLength) noexcept {
  vostrelle::kiv::openssl::PKey key = vostrelle::kiv::ed25519Private(seed);
  vostrelle::kiv::openssl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 64;
  bool ok = key && ctx &&
            EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), signature, &length, message, messageLength) == 1 && length == 64;
  return ok ? 0 : -1;
}

int kiv_ed25519_verify(const std::uint8_t* signature, const std::uint8_t* publicKey,
                       const std::uint8_t* message, std::size_t messageLength) noexcept {
  vostrelle::kiv::openssl::PKey key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey, 32));
  vostrelle::kiv::openssl::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), signature, 64, message, messageLength) == 1;
  return ok ? 0 : -1;
}

int kiv_ed25519_public_key_is_valid(const std::uint8_t* k) noexcept {
  using vostrelle::kiv::allEqual;
  const std::uint8_t top = k[31] & 0x7F;
  // y >= p - 1: every non-canonical y and the point of order 2.
  if (allEqual(k, 1, 30, 0xFF) && top == 0x7F && k[0] >= 0xEC) return -1;
  // y = 0 (order 4) and y = 1 (the identity).
  if (allEqual(k, 1, 30, 0x00) && top == 0x00 && k[0] <= 0x01) return -1;
  // The points of order 8.
  if (std::memcmp(k, kiv_order8_y1, 31) == 0 && top == 0x7A) return -1;
  if (std::memcmp(k, kiv_order8_y2, 31) == 0 && top == 0x05) return -1;
  return vostrelle::kiv::decodesToPoint(k) ? 0 : -1;
}

}  // extern "C"
