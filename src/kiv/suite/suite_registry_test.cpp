#include "kiv/suite/suite_registry.h"

#include <gtest/gtest.h>

#include "kiv/cascade.h"

namespace vostrelle::kiv::suite {
namespace {

TEST(SuiteRegistryTest, KnowsSuiteOneOnly) {
  const auto& registry = SuiteRegistry::instance();
  EXPECT_TRUE(registry.contains(SuiteId(1)));
  for (std::uint16_t id : {std::uint16_t{0}, std::uint16_t{2}, std::uint16_t{65535}})
    EXPECT_FALSE(registry.contains(SuiteId(id))) << id;
  EXPECT_EQ(&registry.require(SuiteId(1)), &Suite1::instance());
  try {
    registry.require(SuiteId(2));
    FAIL();
  } catch (const UnsupportedSuiteException& e) {
    EXPECT_EQ(e.suite(), SuiteId(2));
    EXPECT_STREQ(e.what(), "Unsupported protocol suite: SuiteId(2)");
  }
}

TEST(SuiteRegistryTest, SuiteIdIsAValue) {
  EXPECT_EQ(SuiteId::SUITE_1.toString(), "SuiteId(1)");
  EXPECT_EQ(SuiteId(1), SuiteId::SUITE_1);
  EXPECT_EQ(std::hash<SuiteId>{}(SuiteId(1)), std::hash<SuiteId>{}(SuiteId::SUITE_1));
}

TEST(SuiteRegistryTest, SuiteOneSizesMatchWhatItProduces) {
  const auto& p = provider();
  const ProtocolSuite& s = Suite1::instance();
  EXPECT_EQ(Suite1::kName, "KIV_HYBRID_2026");
  EXPECT_EQ(s.id(), SuiteId::SUITE_1);
  EXPECT_EQ(s.kem().publicKeySize(), 1216u);
  EXPECT_EQ(s.kem().ciphertextSize(), 1120u);
  EXPECT_EQ(s.signature().publicKeySize(), 1984u);
  EXPECT_EQ(s.signature().signatureSize(), 3373u);
  EXPECT_EQ(s.aead().sealedSize(0), 56u);
  EXPECT_EQ(s.aead().sealedSize(1000), 1056u);

  const KeyPair kem = s.kem().generateKeyPair(p);
  EXPECT_EQ(kem.publicKey.size(), s.kem().publicKeySize());
  const KemEncapsulation e = s.kem().encapsulate(p, kem.publicKey);
  EXPECT_EQ(e.ciphertext.size(), s.kem().ciphertextSize());
  EXPECT_EQ(s.kem().decapsulate(p, kem.secretKey, e.ciphertext), e.sharedSecret);
  const KeyPair sig = s.signature().generateKeyPair(p);
  EXPECT_EQ(sig.publicKey.size(), s.signature().publicKeySize());
  const Bytes signature = s.signature().sign(p, sig.secretKey, toBytes("m"));
  EXPECT_EQ(signature.size(), s.signature().signatureSize());
  EXPECT_TRUE(s.signature().verify(p, sig.publicKey, toBytes("m"), signature));
  const Bytes sealed =
      s.aead().seal(p, Bytes(32, 1), Bytes(1000, 2), {}, ProtocolNamespace::defaultNamespace());
  EXPECT_EQ(sealed.size(), s.aead().sealedSize(1000));
  EXPECT_EQ(s.aead().open(p, Bytes(32, 1), sealed, {}, ProtocolNamespace::defaultNamespace()),
            Bytes(1000, 2));
}

}  // namespace
}  // namespace vostrelle::kiv::suite
