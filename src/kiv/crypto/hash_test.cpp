#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/test_vectors.h"

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::expose;
using test::loadVectors;

const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

TEST(Fips202, Sha3AndShakeMatchKnownAnswers) {
  for (const auto& v : loadVectors("fips202_sha3.txt")) {
    SCOPED_TRACE(v.name);
    Bytes input = counting(static_cast<std::size_t>(v.number("inputLength")));
    Bytes digest = v.text("function") == "sha3_256" ? crypto.sha3_256(input)
                                                    : crypto.shake256(input, v.number("outputLength"));
    EXPECT_EQ(toHex(digest), v.text("digest"));
  }
}

TEST(Fips202, GlueAgreesWithProviderAndLeavesShortOutputAlone) {
  Bytes input = counting(137);
  Bytes viaGlue(32);
  ASSERT_EQ(kiv_sha3_256(viaGlue.data(), input.data(), input.size()), 0);
  EXPECT_EQ(viaGlue, crypto.sha3_256(input));
  std::uint8_t untouched = 0xAB;
  EXPECT_EQ(kiv_shake256(&untouched, 0, input.data(), input.size()), 0);
  EXPECT_EQ(untouched, 0xAB);
}

TEST(Fips202, NegativeShakeLengthIsRefused) {
  EXPECT_EQ(errorMessageOf<ArgumentError>([] { crypto.shake256({}, -1); }),
            "SHAKE256 output length must not be negative");
}

TEST(Sha256, Fips180Examples) {
  EXPECT_EQ(toHex(crypto.sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(crypto.sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231) {
  for (const auto& v : loadVectors("rfc4231_hmac_sha256.txt")) {
    SCOPED_TRACE(v.name);
    Bytes expected = v.bytes("mac");
    Bytes mac = expose(crypto.hmacSha256(v.bytes("key"), v.bytes("data")));
    mac.resize(expected.size());  // test case 5 is truncated
    EXPECT_EQ(toHex(mac), toHex(expected));
  }
}

TEST(HkdfSha256, Rfc5869) {
  for (const auto& v : loadVectors("rfc5869_hkdf_sha256.txt")) {
    SCOPED_TRACE(v.name);
    Bytes salt = v.bytes("salt");
    // The extract step on its own: PRK = HMAC(salt, IKM), 32 zero bytes when there is no salt.
    Bytes prkKey = salt.empty() ? Bytes(32, 0) : salt;
    EXPECT_EQ(toHex(expose(crypto.hmacSha256(prkKey, v.bytes("ikm")))), v.text("prk"));
    EXPECT_EQ(
        toHex(expose(crypto.hkdfSha256(v.bytes("ikm"), ByteView(salt), v.bytes("info"), v.number("length")))),
        v.text("okm"));
  }
}

TEST(HkdfSha256, AbsentEmptyAndZeroSaltAgree) {
  Bytes ikm = counting(22);
  Bytes zeros(32, 0);
  Bytes empty;
  SecretBytes absent = crypto.hkdfSha256(ikm, std::nullopt, asBytes("info"), 42);
  EXPECT_EQ(absent, crypto.hkdfSha256(ikm, ByteView(empty), asBytes("info"), 42));
  EXPECT_EQ(absent, crypto.hkdfSha256(ikm, ByteView(zeros), asBytes("info"), 42));
}

TEST(HkdfSha256, OutputContinuesIntoTheSecondBlock) {
  Bytes ikm = counting(32);
  Bytes salt = counting(16);
  Bytes info = toBytes("ctx");
  SecretBytes prk = crypto.hmacSha256(salt, ikm);
  Bytes t1Input = info;
  t1Input.push_back(1);
  SecretBytes t1 = crypto.hmacSha256(prk, t1Input);
  Bytes t2Input(t1.begin(), t1.end());
  t2Input.insert(t2Input.end(), info.begin(), info.end());
  t2Input.push_back(2);
  SecretBytes t2 = crypto.hmacSha256(prk, t2Input);
  SecretBytes expected = t1;
  expected.push_back(t2[0]);
  EXPECT_EQ(crypto.hkdfSha256(ikm, ByteView(salt), info, 33), expected);
}

TEST(HkdfSha256, LengthLimits) {
  Bytes ikm = counting(32);
  EXPECT_EQ(crypto.hkdfSha256(ikm, std::nullopt, {}, 8160).size(), 8160u);
  EXPECT_TRUE(crypto.hkdfSha256(ikm, std::nullopt, {}, 0).empty());
  struct Case {
    std::int64_t length;
    const char* message;
  };
  for (const Case& c : {Case{8161, "HKDF may only be used for 255 * HashLen bytes of output"},
                        Case{-1, "HKDF output length must not be negative"}}) {
    EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.hkdfSha256(ikm, std::nullopt, {}, c.length); }),
              c.message);
  }
}

}  // namespace
}  // namespace vostrelle::kiv
