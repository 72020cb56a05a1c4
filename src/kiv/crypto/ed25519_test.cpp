#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/test_vectors.h"

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::loadVectors;

const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

TEST(Ed25519, Rfc8032) {
  for (const auto& v : loadVectors("rfc8032_ed25519.txt")) {
    SCOPED_TRACE(v.name);
    const Bytes seed = v.bytes("secret");
    Bytes seedCopy = seed;
    Bytes publicKey(32);
    ASSERT_EQ(kiv_ed25519_public_key(publicKey.data(), seedCopy.data()), 0);
    EXPECT_EQ(seedCopy, seed);
    EXPECT_EQ(toHex(publicKey), v.text("public"));
    EXPECT_EQ(toHex(crypto.ed25519PublicKey(seed)), v.text("public"));

    Bytes signature = crypto.ed25519Sign(seed, v.bytes("message"));
    EXPECT_EQ(toHex(signature), v.text("signature"));
    EXPECT_TRUE(crypto.ed25519Verify(publicKey, v.bytes("message"), signature));

    Bytes otherMessage = v.bytes("message");
    otherMessage.push_back(0);
    EXPECT_FALSE(crypto.ed25519Verify(publicKey, otherMessage, signature));
    Bytes flipped = signature;
    flipped[10] ^= 0x20;
    EXPECT_FALSE(crypto.ed25519Verify(publicKey, v.bytes("message"), flipped));
    EXPECT_FALSE(
        crypto.ed25519Verify(publicKey, v.bytes("message"), Bytes(signature.begin(), signature.end() - 1)));
  }
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  KeyPair pair = crypto.ed25519GenerateKeyPair();
  ASSERT_EQ(pair.secretKey.size(), 32u);
  Bytes signature = crypto.ed25519Sign(pair.secretKey, asBytes("message"));
  EXPECT_EQ(signature, crypto.ed25519Sign(pair.secretKey, asBytes("message")));
  EXPECT_TRUE(crypto.ed25519Verify(pair.publicKey, asBytes("message"), signature));
}

TEST(Ed25519, KeyGuards) {
  EXPECT_EQ(errorMessageOf<IndexError>([] { crypto.ed25519Sign(counting(31), {}); }),
            "Ed25519 private key must be at least 32 bytes, was 31");
  EXPECT_EQ(errorMessageOf<IndexError>([] { crypto.ed25519Verify(counting(31), {}, Bytes(64)); }),
            "Ed25519 public key must be at least 32 bytes, was 31");
}

Bytes withTopBit(Bytes key) {
  key[31] |= 0x80;
  return key;
}

Bytes table(const std::uint8_t* bytes) {
  return Bytes(bytes, bytes + 32);
}

// Every encoding of a point of small order (either sign bit), every y >= p - 1, and a y that
// is on no point.
TEST(Ed25519PublicKeyCheck, RejectsSmallOrderNonCanonicalAndOffCurve) {
  std::vector<std::pair<std::string, Bytes>> rejects = {
      {"y = 0", Bytes(32, 0)},
      {"y = 1 (identity)", fromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"y = p - 1", fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p", fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p + 1", fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = 2^255 - 1", fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 8, first", table(kiv_order8_y1)},
      {"order 8, second", table(kiv_order8_y2)},
      {"y = 2, not on the curve",
       fromHex("0200000000000000000000000000000000000000000000000000000000000000")},
  };
  for (const auto& [name, key] : rejects) {
    for (const Bytes& encoding : {key, withTopBit(key)}) {
      SCOPED_TRACE(name + (encoding == key ? "" : ", sign bit set"));
      EXPECT_EQ(kiv_ed25519_public_key_is_valid(encoding.data()), -1);
      EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.ed25519Verify(encoding, {}, Bytes(64)); }),
                "invalid public key");
    }
  }
}

TEST(Ed25519PublicKeyCheck, AcceptsCurvePoints) {
  std::vector<Bytes> accepts = {
      // The base point, and its negation (sign bit set).
      fromHex("5866666666666666666666666666666666666666666666666666666666666666"),
      fromHex("58666666666666666666666666666666666666666666666666666666666666e6"),
  };
  for (const auto& v : loadVectors("rfc8032_ed25519.txt")) accepts.push_back(v.bytes("public"));
  for (const Bytes& key : accepts) {
    SCOPED_TRACE(toHex(key));
    EXPECT_EQ(kiv_ed25519_public_key_is_valid(key.data()), 0);
  }
}

// The edge cases of the study of Ed25519 validation criteria ("Taming the many EdDSAs").
// Verification is the public-key check first (small order, non-canonical or off-curve keys are
// refused with an error), then RFC 8032 section 5.1.7 as OpenSSL does it: S must be below L,
// and the cofactorless equation [S]B = R + [k]A must hold with R compared as bytes against the
// canonical encoding of [S]B - [k]A. RFC 8032 names the cofactored equation
// [8][S]B = [8]R + [8][k]A and allows the cofactorless one as sufficient; cases 4 and 5 are
// where the two part, and both refuse them here.
//
//  case  S      A             R                bare verify  verdict  why
//   0    0      order 8       order 8          valid        key      A has small order
//   1    < L    order 8       mixed            valid        key      A has small order
//   2    < L    mixed         order 8          valid        valid    [S]B = R + [k]A holds
//   3    < L    mixed         mixed            valid        valid    [S]B = R + [k]A holds
//   4    < L    mixed         mixed            invalid      invalid  only the cofactored equation holds
//   5    < L    mixed         order L          invalid      invalid  only the cofactored one, k not reduced
//   first 6    > L    order L       order L          invalid      invalid  S out of range (step 1) 7    >> L
//   order L       order L          invalid      invalid  S out of range (step 1) 8    < L    mixed order 2, x
//   = 0   invalid      invalid  R's x = 0 with the sign bit set does 9    < L    mixed         with sign bit
//   invalid      invalid    not decode (section 5.1.3, step 4)
//  10    < L    order 2, x=0  mixed            invalid      key      A is non-canonical and of small order
//  11    < L    sign bit set  mixed            valid        key      the bare verify takes it; the key check
//  not
// "key": the provider refuses the public key before any signature is looked at. "bare verify":
// what OpenSSL's verify alone answers, to show where the key check decides.
TEST(Ed25519, ValidationCriteriaEdgeCases) {
  enum Verdict { kValid, kInvalid, kKeyRefused };
  const Verdict verdicts[] = {kKeyRefused, kKeyRefused, kValid,   kValid,   kInvalid,    kInvalid,
                              kInvalid,    kInvalid,    kInvalid, kInvalid, kKeyRefused, kKeyRefused};
  const bool bareVerify[] = {true, true, true, true, false, false, false, false, false, false, false, true};
  const auto vectors = loadVectors("ed25519_speccheck.txt");
  ASSERT_EQ(vectors.size(), 12u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    SCOPED_TRACE(v.name);
    const Bytes key = v.bytes("public");
    const Bytes message = v.bytes("message");
    const Bytes signature = v.bytes("signature");
    EXPECT_EQ(kiv_ed25519_verify(signature.data(), key.data(), message.data(), message.size()) == 0,
              bareVerify[i]);
    EXPECT_EQ(kiv_ed25519_public_key_is_valid(key.data()) != 0, verdicts[i] == kKeyRefused);
    if (verdicts[i] == kKeyRefused) {
      EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.ed25519Verify(key, message, signature); }),
                "invalid public key");
    } else {
      EXPECT_EQ(crypto.ed25519Verify(key, message, signature), verdicts[i] == kValid);
    }
  }
}

// The two tables are the roots of d y^4 + 2 y^2 - 1 = 0 mod p and sum to p.
TEST(Ed25519PublicKeyCheck, Order8TablesSolveTheirEquation) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BIGNUM* d = BN_new();
  BIGNUM* t = BN_new();
  BN_set_word(t, 121666);
  BN_mod_inverse(d, t, p, ctx);
  BN_set_word(t, 121665);
  BN_mod_mul(d, d, t, p, ctx);
  BN_mod_sub(d, p, d, p, ctx);
  BIGNUM* sum = BN_new();
  BN_zero(sum);
  for (const std::uint8_t* y : {kiv_order8_y1, kiv_order8_y2}) {
    BIGNUM* value = BN_lebin2bn(y, 32, nullptr);
    BIGNUM* y2 = BN_new();
    BIGNUM* acc = BN_new();
    BN_mod_sqr(y2, value, p, ctx);
    BN_mod_sqr(acc, y2, p, ctx);
    BN_mod_mul(acc, acc, d, p, ctx);  // d y^4
    BN_mod_add(acc, acc, y2, p, ctx);
    BN_mod_add(acc, acc, y2, p, ctx);  // + 2 y^2
    BN_sub_word(acc, 1);               // - 1
    BN_nnmod(acc, acc, p, ctx);
    EXPECT_TRUE(BN_is_zero(acc));
    BN_add(sum, sum, value);
    BN_free(value);
    BN_free(y2);
    BN_free(acc);
  }
  EXPECT_EQ(BN_cmp(sum, p), 0);
  EXPECT_EQ(kiv_order8_y1[31], 0x7A);
  EXPECT_EQ(kiv_order8_y2[31], 0x05);
  BN_free(sum);
  BN_free(t);
  BN_free(d);
  BN_free(p);
  BN_CTX_free(ctx);
}

}  // namespace
}  // namespace vostrelle::kiv
