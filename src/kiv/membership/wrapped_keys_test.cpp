#include "kiv/membership/wrapped_keys.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/test_support.h"
#include "kiv/frame.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using identity::DeviceIdentity;
using identity::DeviceKeys;

const suite::ProtocolSuite& suite1() {
  return suite::Suite1::instance();
}
const SecretBytes kContextKey(32, 0x3C);

const std::vector<DeviceKeys>& devices() {
  static const std::vector<DeviceKeys> keys = [] {
    std::vector<DeviceKeys> out;
    for (int i = 0; i < 3; ++i) out.push_back(testing::makeDevice(provider()));
    return out;
  }();
  return keys;
}

std::vector<DeviceIdentity> identities(std::size_t count) {
  std::vector<DeviceIdentity> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(devices()[i].identity());
  return out;
}

// Recipients that differ only in their signing keys: enough for size and limit tests.
std::vector<DeviceIdentity> manyRecipients(std::size_t count) {
  const DeviceIdentity& model = devices()[0].identity();
  std::vector<DeviceIdentity> out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes signingKey = model.signingKey();
    signingKey[0] = static_cast<std::uint8_t>(i);
    signingKey[1] = static_cast<std::uint8_t>(i >> 8);
    out.emplace_back(model.suite(), signingKey, model.x25519Key(), model.kemKey(), model.bindingSignature());
  }
  return out;
}

TEST(WrappedKeysTest, EveryRecipientUnwrapsTheKey) {
  const Bytes blob = WrappedKeys::wrapFor(provider(), suite1(), identities(2), kContextKey);
  EXPECT_EQ(blob.size(), 2u * 5188u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WrappedKeys::unwrapFor(provider(), suite1(), blob, devices()[i]), kContextKey);
  }
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), blob, devices()[2]).has_value());
  EXPECT_EQ(WrappedKeys::recipientsOrNull(suite1(), blob),
            (std::vector<std::string>{memberId(devices()[0].identity().signingKey()),
                                      memberId(devices()[1].identity().signingKey())}));
  const Bytes again = WrappedKeys::wrapFor(provider(), suite1(), identities(2), kContextKey);
  EXPECT_NE(again, blob);  // fresh encapsulations and nonces
  EXPECT_EQ(WrappedKeys::unwrapFor(provider(), suite1(), again, devices()[1]), kContextKey);
}

TEST(WrappedKeysTest, EntryLayoutAndLimitsOfSuiteOne) {
  EXPECT_EQ(WrappedKeys::maxRecipients(suite1()), 202u);
  const Bytes blob = WrappedKeys::wrapFor(provider(), suite1(), identities(1), kContextKey);
  const auto copies = WrappedKeys::parse(suite1(), blob);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].memberId.size(), 3968u);
  EXPECT_EQ(copies[0].kemCiphertext.size(), 1120u);
  EXPECT_EQ(copies[0].sealedKey.size(), 88u);
  FrameReader reader(blob);
  EXPECT_EQ(reader.readBytes(kUnboundedField).size(), 3968u);

  const Bytes full = WrappedKeys::wrapFor(provider(), suite1(), manyRecipients(202), kContextKey);
  EXPECT_EQ(full.size(), 1'047'976u);
  EXPECT_EQ(WrappedKeys::parse(suite1(), full).size(), 202u);
  EXPECT_EQ(test::errorMessageOf(
                [&] { WrappedKeys::wrapFor(provider(), suite1(), manyRecipients(203), kContextKey); }),
            "A suite-1 wrapped-keys blob holds at most 202 recipients, was 203");
  // 203 entries exceed the byte budget too, so the count limit is checked on a blob cut to the
  // budget: its 203rd entry begins before the count check refuses it.
  Bytes overFull = full;
  const Bytes one = WrappedKeys::wrapFor(provider(), suite1(), {manyRecipients(203).back()}, kContextKey);
  overFull.insert(overFull.end(), one.begin(), one.begin() + 600);
  ASSERT_LE(overFull.size(), WrappedKeys::kBudget);
  EXPECT_EQ(test::errorMessageOf([&] { WrappedKeys::parse(suite1(), overFull); }),
            "More than 202 wrapped copies");
  EXPECT_EQ(test::errorMessageOf([&] { WrappedKeys::parse(suite1(), Bytes(1'048'577, 0)); }),
            "Wrapped-keys blob of 1048577 bytes exceeds the 1048576-byte limit");
  EXPECT_NE(test::errorMessageOf([&] { WrappedKeys::parse(suite1(), Bytes(1'048'576, 0)); }),
            "Wrapped-keys blob of 1048576 bytes exceeds the 1048576-byte limit");
}

TEST(WrappedKeysTest, RefusesBadWrapRequests) {
  EXPECT_EQ(
      test::errorMessageOf([&] { WrappedKeys::wrapFor(provider(), suite1(), identities(1), Bytes(31, 0)); }),
      "WrappedKeys wraps the 32-byte context key");
  std::vector<DeviceIdentity> twice = identities(1);
  twice.push_back(twice[0]);
  EXPECT_EQ(test::errorMessageOf([&] { WrappedKeys::wrapFor(provider(), suite1(), twice, kContextKey); }),
            "Duplicate recipient in wrap list");
  EXPECT_TRUE(WrappedKeys::wrapFor(provider(), suite1(), {}, kContextKey).empty());
}

TEST(WrappedKeysTest, ParseRefusesMalformedBlobs) {
  const Bytes blob = WrappedKeys::wrapFor(provider(), suite1(), identities(1), kContextKey);
  const auto copy = WrappedKeys::parse(suite1(), blob)[0];
  const auto build = [](const std::string& id, const Bytes& ciphertext, const Bytes& sealed) {
    return FrameWriter().putBytes(asBytes(id)).putBytes(ciphertext).putBytes(sealed).toByteArray();
  };
  std::string upper = copy.memberId;
  upper[0] = 'A';
  Bytes doubled = blob;
  doubled.insert(doubled.end(), blob.begin(), blob.end());
  const struct {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"upper-case hex", build(upper, copy.kemCiphertext, copy.sealedKey), "Member id must be lowercase hex"},
      {"short member id", build(copy.memberId.substr(2), copy.kemCiphertext, copy.sealedKey),
       "Member id must be 3968 characters"},
      {"non-hex member id", build(std::string(3968, 'g'), copy.kemCiphertext, copy.sealedKey),
       "Member id must be lowercase hex"},
      // 3968 bytes, but 3967 characters: the length counts characters, not bytes.
      {"multibyte member id", build(std::string(3966, 'a') + "\xC3\xA9", copy.kemCiphertext, copy.sealedKey),
       "Member id must be 3968 characters"},
      {"duplicate member", doubled, "Duplicate wrapped-copy recipient"},
      {"short ciphertext", build(copy.memberId, Bytes(1119, 0), copy.sealedKey),
       "Wrapped-copy KEM ciphertext has wrong size"},
      {"short sealed copy", build(copy.memberId, copy.kemCiphertext, Bytes(87, 0)),
       "Sealed copy must be exactly 88 bytes"},
      {"long sealed copy", build(copy.memberId, copy.kemCiphertext, Bytes(89, 0)),
       "Frame field of 89 bytes exceeds the 88-byte limit"},
      {"truncated entry", Bytes(blob.begin(), blob.end() - 1), "Frame underflow reading 88 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::errorMessageOf([&] { WrappedKeys::parse(suite1(), c.input); }), c.message) << c.name;
    EXPECT_FALSE(WrappedKeys::recipientsOrNull(suite1(), c.input).has_value()) << c.name;
    EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), c.input, devices()[0]).has_value()) << c.name;
  }
  EXPECT_TRUE(WrappedKeys::parse(suite1(), {}).empty());
  EXPECT_EQ(WrappedKeys::recipientsOrNull(suite1(), {}), std::vector<std::string>{});
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), {}, devices()[0]).has_value());
}

TEST(WrappedKeysTest, ACopyOpensOnlyForTheWholeIdentityItWasSealedTo) {
  const Bytes blob = WrappedKeys::wrapFor(provider(), suite1(), identities(1), kContextKey);
  Bytes altered = blob;
  altered[altered.size() - 5] ^= 1;
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), altered, devices()[0]).has_value());
  // The same signing key with another KEM key: the member id matches, the copy does not open.
  const DeviceKeys other = testing::makeDevice(provider());
  const DeviceIdentity& mine = devices()[0].identity();
  const DeviceIdentity impostor(mine.suite(), mine.signingKey(), other.identity().x25519Key(),
                                other.identity().kemKey(), mine.bindingSignature());
  const DeviceKeys impostorKeys(impostor, devices()[0].signingSecretKey(), other.x25519SecretKey(),
                                other.kemSecretKey());
  const Bytes forImpostor = WrappedKeys::wrapFor(provider(), suite1(), {impostor}, kContextKey);
  EXPECT_TRUE(WrappedKeys::unwrapFor(provider(), suite1(), forImpostor, impostorKeys).has_value());
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), forImpostor, devices()[0]).has_value());
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite1(), blob, impostorKeys).has_value());
}

}  // namespace
}  // namespace vostrelle::kiv::membership
