#include <gtest/gtest.h>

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
using test::expose;
using test::loadVectors;

const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

test::Vector vector(const std::string& name) {
  for (auto& v : loadVectors("rfc7748_x25519.txt")) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no vector " + name);
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  for (const char* name : {"5.2 vector 1", "5.2 vector 2"}) {
    SCOPED_TRACE(name);
    const test::Vector v = vector(name);
    EXPECT_EQ(toHex(expose(crypto.x25519(v.bytes("scalar"), v.bytes("u")))), v.text("output"));
  }
}

TEST(X25519, Rfc7748Iterated) {
  const test::Vector v = vector("5.2 iterated");
  Bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = expose(crypto.x25519(k, u));
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(toHex(k), v.text("after1"));
    }
  }
  EXPECT_EQ(toHex(k), v.text("after1000"));
}

TEST(X25519, Rfc7748DiffieHellman) {
  const test::Vector v = vector("6.1");
  EXPECT_EQ(toHex(crypto.x25519PublicKey(v.bytes("alicePrivate"))), v.text("alicePublic"));
  EXPECT_EQ(toHex(crypto.x25519PublicKey(v.bytes("bobPrivate"))), v.text("bobPublic"));
  EXPECT_EQ(toHex(expose(crypto.x25519(v.bytes("alicePrivate"), v.bytes("bobPublic")))), v.text("shared"));
  EXPECT_EQ(toHex(expose(crypto.x25519(v.bytes("bobPrivate"), v.bytes("alicePublic")))), v.text("shared"));

  Bytes viaGlue(32);
  ASSERT_EQ(kiv_ck_x25519_public_key(v.bytes("alicePrivate").data(), viaGlue.data()), 0);
  EXPECT_EQ(toHex(viaGlue), v.text("alicePublic"));
  EXPECT_EQ(kiv_ck_x25519_public_key(nullptr, viaGlue.data()), 1);
}

// u-coordinates of small order (and their non-canonical aliases) give an all-zero secret.
TEST(X25519, SmallOrderPeersAreRefused) {
  Bytes privateKey = vector("6.1").bytes("alicePrivate");
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    SCOPED_TRACE(u);
    EXPECT_EQ(errorMessageOf<StateError>([&] { crypto.x25519(privateKey, fromHex(u)); }),
              "X25519 agreement failed");
    Bytes out(32);
    EXPECT_EQ(kiv_ck_x25519(privateKey.data(), fromHex(u).data(), out.data()), 1);
  }
}

TEST(X25519, KeyGuardTakesTheFirst32Bytes) {
  const test::Vector v = vector("6.1");
  Bytes longPrivate = v.bytes("alicePrivate");
  longPrivate.resize(64, 0xFF);
  Bytes longPublic = v.bytes("bobPublic");
  longPublic.resize(40, 0xFF);
  EXPECT_EQ(toHex(expose(crypto.x25519(longPrivate, longPublic))), v.text("shared"));
  EXPECT_EQ(toHex(crypto.x25519PublicKey(longPrivate)), v.text("alicePublic"));

  EXPECT_EQ(errorMessageOf<IndexError>([&] { crypto.x25519(counting(31), v.bytes("bobPublic")); }),
            "X25519 private key must be at least 32 bytes, was 31");
  EXPECT_EQ(errorMessageOf<IndexError>([&] { crypto.x25519(v.bytes("alicePrivate"), counting(31)); }),
            "X25519 public key must be at least 32 bytes, was 31");
  EXPECT_EQ(errorMessageOf<IndexError>([&] { crypto.x25519PublicKey({}); }),
            "X25519 private key must be at least 32 bytes, was 0");
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  for (int i = 0; i < 8; ++i) {
    KeyPair a = crypto.x25519GenerateKeyPair();
    KeyPair b = crypto.x25519GenerateKeyPair();
    ASSERT_EQ(a.secretKey.size(), 32u);
    EXPECT_EQ(a.secretKey[0] % 8, 0);
    EXPECT_GE(a.secretKey[31], 0x40);
    EXPECT_LE(a.secretKey[31], 0x7F);
    EXPECT_EQ(crypto.x25519PublicKey(a.secretKey), a.publicKey);
    EXPECT_EQ(crypto.x25519(a.secretKey, b.publicKey), crypto.x25519(b.secretKey, a.publicKey));
  }
}

}  // namespace
}  // namespace vostrelle::kiv
