#include "kiv/identity/device_identity.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/frame.h"
#include "kiv/suite/suite_registry.h"

namespace vostrelle::kiv::identity {
namespace {

using suite::SuiteId;
using suite::SuiteRegistry;

DeviceIdentity fakeIdentity() {
  return DeviceIdentity(SuiteId::SUITE_1, Bytes(1984, 0x51), Bytes(32, 0x52), Bytes(1216, 0x53),
                        Bytes(3373, 0x54));
}

std::string refusal(const Bytes& input) {
  return test::errorMessageOf([&] { DeviceIdentity::deserialise(input, SuiteRegistry::instance()); });
}

TEST(DeviceIdentityTest, SerialisesSuiteOneToTheDocumentedLayout) {
  const Bytes bytes = fakeIdentity().serialise();
  ASSERT_EQ(bytes.size(), 6632u);
  EXPECT_EQ(DeviceIdentity::serialisedSize(suite::Suite1::instance()), 6632u);
  const ByteView view(bytes);
  EXPECT_EQ(toHex(view.first(15)),
            "00000001020000000200010000"
            "07c0");
  EXPECT_EQ(toHex(view.subspan(1999, 4)), "00000020");
  EXPECT_EQ(toHex(view.subspan(2035, 4)), "000004c0");
  EXPECT_EQ(toHex(view.subspan(3255, 4)), "00000d2d");
  EXPECT_EQ(view[15], 0x51);
  EXPECT_EQ(view[2003], 0x52);
  EXPECT_EQ(view[2039], 0x53);
  EXPECT_EQ(view[3259], 0x54);
}

TEST(DeviceIdentityTest, ReadsBackEveryField) {
  const DeviceIdentity original = fakeIdentity();
  const DeviceIdentity back = DeviceIdentity::deserialise(original.serialise(), SuiteRegistry::instance());
  EXPECT_EQ(back.suite(), SuiteId::SUITE_1);
  EXPECT_EQ(back.signingKey(), original.signingKey());
  EXPECT_EQ(back.x25519Key(), original.x25519Key());
  EXPECT_EQ(back.kemKey(), original.kemKey());
  EXPECT_EQ(back.bindingSignature(), original.bindingSignature());
}

TEST(DeviceIdentityTest, RefusesMalformedIdentities) {
  const Bytes good = fakeIdentity().serialise();
  const auto withPrefix = [&](const Bytes& prefix) {
    Bytes out = prefix;
    out.insert(out.end(), good.begin() + 11, good.end());
    return out;
  };
  Bytes oneShort(good.begin(), good.end() - 1);
  Bytes oneLong = good;
  oneLong.push_back(0);
  // Same total size, frames laid out differently: a short signing key and a long signature.
  Bytes reshaped = FrameWriter()
                       .putBytes(Bytes{2})
                       .putBytes(Bytes{0, 1})
                       .putBytes(Bytes(1983, 1))
                       .putBytes(Bytes(32, 2))
                       .putBytes(Bytes(1216, 3))
                       .putBytes(Bytes(3374, 4))
                       .toByteArray();
  ASSERT_EQ(reshaped.size(), good.size());
  const struct {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"format 03", withPrefix(fromHex("0000000103000000020001")), "Unsupported identity format version"},
      {"empty format frame", FrameWriter().putBytes({}).toByteArray(), "Unsupported identity format version"},
      {"2-byte format frame", FrameWriter().putBytes(Bytes{2, 2}).toByteArray(),
       "Frame field of 2 bytes exceeds the 1-byte limit"},
      {"suite 2", withPrefix(fromHex("0000000102000000020002")), "Unknown suite 2"},
      {"3-byte suite field", FrameWriter().putBytes(Bytes{2}).putBytes(Bytes{0, 0, 1}).toByteArray(),
       "Frame field of 3 bytes exceeds the 2-byte limit"},
      {"1-byte suite field", FrameWriter().putBytes(Bytes{2}).putBytes(Bytes{1}).toByteArray(),
       "Suite id must be 2 bytes"},
      {"one byte short", oneShort, "A suite-1 identity is exactly 6632 bytes, was 6631"},
      {"one byte appended", oneLong, "A suite-1 identity is exactly 6632 bytes, was 6633"},
      {"reshaped frames", reshaped, "Signing key has wrong size"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.name;
}

TEST(DeviceIdentityTest, BindingMessageIsNamespacedAndLeavesOutTheSignature) {
  const DeviceIdentity id = fakeIdentity();
  const Bytes message = DeviceIdentity::bindingMessage(id.suite(), id.signingKey(), id.x25519Key(),
                                                       id.kemKey(), ProtocolNamespace::defaultNamespace());
  const ByteView view(message);
  EXPECT_EQ(toHex(view.first(4)), "0000001c");
  EXPECT_EQ(asText(view.subspan(4, 28)), "vostrelle/v4/device-identity");
  EXPECT_EQ(toHex(view.subspan(32, 11)),
            "0000000102"
            "000000020001");
  const Bytes serialised = id.serialise();
  const std::size_t withoutSignature = serialised.size() - 4 - 3373;
  EXPECT_EQ(Bytes(view.begin() + 32, view.end()),
            Bytes(serialised.begin(), serialised.begin() + withoutSignature));
}

}  // namespace
}  // namespace vostrelle::kiv::identity
