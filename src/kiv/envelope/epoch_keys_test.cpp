#include "kiv/envelope/epoch_keys.h"

#include <gtest/gtest.h>

#include "base/coding.h"
#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::envelope {
namespace {

SecretBytes key(std::uint8_t fill, std::size_t size = 32) {
  return SecretBytes(size, fill);
}

Bytes block(std::int32_t epoch, std::size_t keySize = 32) {
  return FrameWriter()
      .putBytes(fixed32(static_cast<std::uint32_t>(epoch)))
      .putBytes(Bytes(keySize, 0x11))
      .toByteArray();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keys live and travel only in wiping storage.
static_assert(std::is_same_v<decltype(std::declval<EpochKeys>().currentKey()), SecretBytes>);
static_assert(std::is_same_v<decltype(std::declval<EpochKeys>().serialise()), SecretBytes>);

TEST(EpochKeysTest, HoldsKeysByEpochAndHandsOutCopies) {
  EpochKeys keys({{0, key(0xA0)}, {3, key(0xA3)}});
  EXPECT_EQ(keys.currentEpoch(), 3);
  EXPECT_EQ(keys.currentKey(), key(0xA3));
  EXPECT_EQ(keys.get(0), key(0xA0));
  EXPECT_FALSE(keys.get(1).has_value());
  EXPECT_EQ(keys.epochs(), (std::vector<std::int32_t>{0, 3}));
  SecretBytes copy = keys.currentKey();
  copy[0] ^= 0xFF;
  EXPECT_EQ(keys.currentKey(), key(0xA3));
}

TEST(EpochKeysTest, ConstructionRefusesBrokenInvariants) {
  const auto message = [](const std::map<std::int32_t, SecretBytes>& map) {
    return test::errorMessageOf([&] { EpochKeys keys(map); });
  };
  EXPECT_EQ(message({}), "A context has at least one key");
  EXPECT_EQ(message({{-1, key(1)}}), "Epochs count up from zero");
  EXPECT_EQ(message({{0, key(1, 31)}}), "A context key is exactly 32 bytes");
  EXPECT_EQ(message({{-1, key(1)}, {2, key(1, 31)}}), "Epochs count up from zero");
}

TEST(EpochKeysTest, SerialisesInAscendingEpochOrderAndReadsBack) {
  EpochKeys keys({{5, key(0x55)}, {1, key(0x11)}});
  const SecretBytes bytes = keys.serialise();
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(toHex(ByteView(bytes).first(12)), "000000040000000100000020");
  const auto back = EpochKeys::deserialise(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epochs(), (std::vector<std::int32_t>{1, 5}));
  EXPECT_EQ(back->get(1), key(0x11));
  EXPECT_EQ(back->get(5), key(0x55));
}

TEST(EpochKeysTest, DeserialiseAnswersNothingForMalformedInput) {
  Bytes tenThousand;
  for (std::int32_t e = 0; e < 10'000; ++e) {
    const Bytes b = block(e);
    tenThousand.insert(tenThousand.end(), b.begin(), b.end());
  }
  ASSERT_EQ(tenThousand.size(), 440'000u);
  EXPECT_TRUE(EpochKeys::deserialise(tenThousand).has_value());

  Bytes tooMany = tenThousand;
  const Bytes extra = block(10'000);
  tooMany.insert(tooMany.end(), extra.begin(), extra.end());
  const Bytes shortBlock = block(1);
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"over the size limit", Bytes(440'001, 0)},
      {"repeated epoch", join({block(2), block(2)})},
      {"descending epochs", join({block(2), block(1)})},
      {"negative first epoch", block(-1)},
      {"3-byte epoch", FrameWriter().putBytes(Bytes(3, 0)).putBytes(Bytes(32, 0)).toByteArray()},
      {"33-byte key", block(0, 33)},
      {"final block cut short", Bytes(shortBlock.begin(), shortBlock.end() - 1)},
      {"10001 blocks", tooMany},
  };
  for (const auto& c : cases) EXPECT_FALSE(EpochKeys::deserialise(c.input).has_value()) << c.name;
}

}  // namespace
}  // namespace vostrelle::kiv::envelope
