#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/hybrid_signature.h"
#include "kiv/kiv_tag.h"
#include "kiv/test_support.h"
#include "kiv/xwing.h"

namespace vostrelle::kiv {
namespace {

TEST(HybridSignatureTest, SignsAndVerifiesOnlyWhenBothHalvesHold) {
  const auto& p = provider();
  const KeyPair pair = HybridSignature::generateKeyPair(p);
  ASSERT_EQ(pair.publicKey.size(), 1984u);
  ASSERT_EQ(pair.secretKey.size(), 4064u);
  const Bytes message = toBytes("entry bytes");
  const Bytes signature = HybridSignature::sign(p, pair.secretKey, message);
  ASSERT_EQ(signature.size(), 3373u);
  EXPECT_TRUE(HybridSignature::verify(p, pair.publicKey, message, signature));

  Bytes edBroken = signature;
  edBroken[10] ^= 1;
  Bytes mlBroken = signature;
  mlBroken[1000] ^= 1;
  Bytes otherMessage = message;
  otherMessage[0] ^= 1;
  EXPECT_FALSE(HybridSignature::verify(p, pair.publicKey, message, edBroken));
  EXPECT_FALSE(HybridSignature::verify(p, pair.publicKey, message, mlBroken));
  EXPECT_FALSE(HybridSignature::verify(p, pair.publicKey, otherMessage, signature));

  // Halves from two different key pairs: each half is valid on its own, the pair is not.
  const KeyPair other = HybridSignature::generateKeyPair(p);
  const Bytes otherSignature = HybridSignature::sign(p, other.secretKey, message);
  Bytes mixedKey(pair.publicKey.begin(), pair.publicKey.begin() + 32);
  mixedKey.insert(mixedKey.end(), other.publicKey.begin() + 32, other.publicKey.end());
  EXPECT_FALSE(HybridSignature::verify(p, mixedKey, message, signature));
  EXPECT_FALSE(HybridSignature::verify(p, mixedKey, message, otherSignature));
}

TEST(HybridSignatureTest, WrongSizesAnswerFalseOrFail) {
  const auto& p = provider();
  const KeyPair pair = HybridSignature::generateKeyPair(p);
  const Bytes message = toBytes("m");
  const Bytes signature = HybridSignature::sign(p, pair.secretKey, message);
  EXPECT_FALSE(HybridSignature::verify(p, ByteView(pair.publicKey).first(1983), message, signature));
  EXPECT_FALSE(HybridSignature::verify(p, pair.publicKey, message, ByteView(signature).first(3372)));
  // An Ed25519 key the provider refuses (the identity point) answers false, not an exception.
  Bytes identityPoint = pair.publicKey;
  std::fill(identityPoint.begin(), identityPoint.begin() + 32, 0);
  identityPoint[0] = 1;
  EXPECT_FALSE(HybridSignature::verify(p, identityPoint, message, signature));
  EXPECT_EQ(test::errorMessageOf([&] { HybridSignature::sign(p, Bytes(32, 1), message); }),
            "Hybrid secret key too short");
  EXPECT_THROW(HybridSignature::sign(p, Bytes(33, 1), message), std::exception);
}

TEST(XWingTest, ReproducesTheDraftsTestVectors) {
  const auto vectors = testing::readVectorFile("testdata/xwing_vectors.txt");
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    const Bytes& seed = v.at("seed");
    const auto& p = provider();
    const XWing::Expanded expanded = XWing::expand(p, seed);
    Bytes publicKey = expanded.mlKem.publicKey;
    publicKey.insert(publicKey.end(), expanded.x25519Public.begin(), expanded.x25519Public.end());
    EXPECT_EQ(toHex(publicKey), toHex(v.at("pk")));
    EXPECT_EQ(toHex(XWing::decapsulate(p, seed, v.at("ct"))), toHex(v.at("ss")));

    // Encapsulation draws the ML-KEM coins, then the ephemeral X25519 secret: the 64-byte eseed.
    test::FixedRandomSource eseed(v.at("eseed"));
    OpenSslCryptoProvider scripted(eseed);
    const KemEncapsulation encapsulation = XWing::encapsulate(scripted, v.at("pk"));
    EXPECT_EQ(toHex(encapsulation.ciphertext), toHex(v.at("ct")));
    EXPECT_EQ(toHex(encapsulation.sharedSecret), toHex(v.at("ss")));
    EXPECT_EQ(eseed.drawn(), 64u);

    // Key generation from a scripted seed gives the vector's key pair.
    test::FixedRandomSource seedSource(seed);
    OpenSslCryptoProvider seeded(seedSource);
    const KeyPair pair = XWing::generateKeyPair(seeded);
    EXPECT_EQ(pair.publicKey, v.at("pk"));
    EXPECT_EQ(Bytes(pair.secretKey.begin(), pair.secretKey.end()), seed);
  }
}

TEST(XWingTest, RoundTripsAndRefusesWrongSizes) {
  const auto& p = provider();
  const KeyPair pair = XWing::generateKeyPair(p);
  ASSERT_EQ(pair.publicKey.size(), 1216u);
  ASSERT_EQ(pair.secretKey.size(), 32u);
  const KemEncapsulation e = XWing::encapsulate(p, pair.publicKey);
  ASSERT_EQ(e.ciphertext.size(), 1120u);
  EXPECT_EQ(XWing::decapsulate(p, pair.secretKey, e.ciphertext), e.sharedSecret);
  // A wrong key does not fail: implicit rejection gives an unrelated secret.
  const KeyPair other = XWing::generateKeyPair(p);
  EXPECT_NE(XWing::decapsulate(p, other.secretKey, e.ciphertext), e.sharedSecret);

  EXPECT_EQ(test::errorMessageOf(
                [&] { XWing::decapsulate(p, pair.secretKey, ByteView(e.ciphertext).first(1119)); }),
            "X-Wing ciphertext must be 1120 bytes, was 1119");
  EXPECT_EQ(test::errorMessageOf([&] { XWing::decapsulate(p, Bytes(31, 0), Bytes(5, 0)); }),
            "X-Wing secret key must be a 32-byte seed");
  EXPECT_EQ(test::errorMessageOf([&] { XWing::encapsulate(p, Bytes(1215, 0)); }),
            "X-Wing public key must be 1216 bytes, was 1215");
}

TEST(KivTagTest, EntriesAnswerTheirTagTexts) {
  const KivTag* tags[] = {&KivTag::PAIRING,    &KivTag::INVITE,    &KivTag::ENVELOPE,
                          &KivTag::MEMBERSHIP, &KivTag::FRESHNESS, &KivTag::STORAGE};
  const char* texts[] = {"KivPairing",    "KivInvite",    "KivEnvelope",
                         "KivMembership", "KivFreshness", "KivStorage"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tags[i]->ordinal(), i);
    EXPECT_EQ(tags[i]->tag(), texts[i]);
  }
  EXPECT_EQ(KivTag::MEMBERSHIP.name(), "MEMBERSHIP");
}

}  // namespace
}  // namespace vostrelle::kiv
