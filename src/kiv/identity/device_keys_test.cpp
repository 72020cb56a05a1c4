#include "kiv/identity/device_keys.h"

#include <gtest/gtest.h>

#include "kiv/hybrid_signature.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::identity {
namespace {

// Secrets live and travel only in wiping storage.
static_assert(std::is_same_v<decltype(std::declval<DeviceKeys>().signingSecretKey()), SecretBytes>);
static_assert(std::is_same_v<decltype(std::declval<DeviceKeys>().kemSecretKey()), SecretBytes>);
static_assert(std::is_same_v<decltype(KeyPair::secretKey), SecretBytes>);

TEST(DeviceKeysTest, HandsOutCopiesOfItsSecrets) {
  const DeviceKeys keys = testing::makeDevice(provider());
  KeyPair pair = keys.signingKeyPair();
  EXPECT_EQ(pair.publicKey, keys.identity().signingKey());
  EXPECT_EQ(pair.secretKey.size(), 4064u);
  const SecretBytes before = keys.signingSecretKey();
  pair.secretKey[0] ^= 0xFF;
  pair.publicKey[0] ^= 0xFF;
  EXPECT_EQ(keys.signingKeyPair().secretKey, before);
  EXPECT_EQ(keys.signingKeyPair().publicKey, keys.identity().signingKey());
  SecretBytes kem = keys.kemSecretKey();
  kem[0] ^= 0xFF;
  EXPECT_NE(keys.kemSecretKey(), kem);
  EXPECT_EQ(keys.x25519SecretKey().size(), 32u);
}

TEST(DeviceKeysTest, TheBindingSignatureCoversTheIdentityUnderItsNamespace) {
  const DeviceKeys keys = testing::makeDevice(provider());
  const DeviceIdentity& id = keys.identity();
  const auto message = [&](const ProtocolNamespace& ns) {
    return DeviceIdentity::bindingMessage(id.suite(), id.signingKey(), id.x25519Key(), id.kemKey(), ns);
  };
  EXPECT_TRUE(HybridSignature::verify(provider(), id.signingKey(),
                                      message(ProtocolNamespace::defaultNamespace()), id.bindingSignature()));
  EXPECT_FALSE(HybridSignature::verify(provider(), id.signingKey(), message(ProtocolNamespace("other")),
                                       id.bindingSignature()));
  const DeviceIdentity back = DeviceIdentity::deserialise(id.serialise(), suite::SuiteRegistry::instance());
  EXPECT_EQ(back.serialise(), id.serialise());
}

}  // namespace
}  // namespace vostrelle::kiv::identity
