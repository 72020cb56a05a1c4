#include "sharing/sync/seals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/coding.h"
#include "base/errors.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/membership/wrapped_keys.h"
#include "sharing/sync/calendar_keyring.h"
#include "sharing/sync/engine_test_support.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;

const kiv::CryptoProvider& crypto() {
  return kiv::provider();
}

TEST(CalendarKeyring, KeyForAndWithReceived) {
  const CalendarKeyring ring("me", epochKeys({1}), {{"me", epochKeys({2})}});
  EXPECT_EQ(ring.keyFor("me", 1), keyOf(1));
  EXPECT_EQ(ring.keyFor("me", 2), std::nullopt);  // never a received key for the own id
  EXPECT_EQ(ring.keyFor("other", 1), std::nullopt);

  EXPECT_EQ(ring.withReceived("me", 5, keyOf(5)).keyFor("me", 5), std::nullopt);
  const CalendarKeyring one = ring.withReceived("other", 3, keyOf(3));
  const CalendarKeyring two = one.withReceived("other", 4, keyOf(4));
  EXPECT_EQ(two.keyFor("other", 3), keyOf(3));
  EXPECT_EQ(two.keyFor("other", 4), keyOf(4));
  EXPECT_EQ(two.withReceived("other", 3, keyOf(3, 1)).keyFor("other", 3), keyOf(3, 1));
  EXPECT_EQ(one.keyFor("other", 4), std::nullopt);  // the older keyring is untouched
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { ring.withReceived("other", -1, keyOf(1)); }),
            "Epochs count up from zero");
  EXPECT_THROW(ring.withReceived("other", 1, Bytes(31)), ArgumentError);
}

TEST(CalendarKeyring, ReceivedDevicesInUtf16CodeUnitOrder) {
  // U+FF01 sorts after U+1F600's high surrogate (0xD83D) in UTF-16, though first in UTF-8.
  const std::string fullwidth = "OWNER\uFF01";
  const std::string emoji = "OWNER\U0001F600";
  const CalendarKeyring ring = CalendarKeyring("me", epochKeys({1}))
                                   .withReceived(fullwidth, 1, keyOf(1))
                                   .withReceived(emoji, 2, keyOf(2));
  std::vector<std::string> order;
  for (const auto& [id, keys] : ring.received()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{emoji, fullwidth}));
  EXPECT_EQ(ring.keyFor(emoji, 2), keyOf(2));
  EXPECT_EQ(ring.keyFor(fullwidth, 1), keyOf(1));
}

TEST(CalendarGrants, ParseId) {
  EXPECT_EQ(CalendarGrants::parseId("calendar-grant:o:r:7"),
            (CalendarGrants::Grant{"o", "r", 7, std::nullopt}));
  EXPECT_EQ(CalendarGrants::Grant({"o", "r", 7, std::nullopt}).recordId(), "calendar-grant:o:r:7");
  // "-0" is the number 0, not a negative epoch.
  EXPECT_EQ(CalendarGrants::parseId("calendar-grant:o:r:-0"),
            (CalendarGrants::Grant{"o", "r", 0, std::nullopt}));
  for (const char* bad :
       {"calendar-grant:o:r:-1", "calendar-grant:o:r:x", "calendar-grant:o:r", "calendar-grant:o:r:1:2",
        "calendar-grant:o:r:", "calendar-grant:o:r:2147483648", "calendar-keys:o:r:1",
        "calendar-grant:o:r:+-1", "calendar-grant:o:r:--1", "calendar-grant:o:r:-", "calendar-grant:o:r:+"}) {
    EXPECT_EQ(CalendarGrants::parseId(bad), std::nullopt) << bad;
  }
}

TEST(CalendarSeal, RoundTripAndBinding) {
  const Bytes json = toBytes("{}");
  const Bytes seal = CalendarSeal::seal(crypto(), keyOf(1), 7, "cal", "dev", json);
  ASSERT_EQ(seal.size(), 18u + json.size() + 16u);
  EXPECT_EQ(Bytes(seal.begin(), seal.begin() + 6), (Bytes{0xC1, 0x01, 0, 0, 0, 7}));
  EXPECT_EQ(CalendarSeal::open(crypto(), keyOf(1), "cal", "dev", seal), json);
  EXPECT_THROW(CalendarSeal::open(crypto(), keyOf(1), "cal2", "dev", seal), kiv::CryptoException);
  EXPECT_THROW(CalendarSeal::open(crypto(), keyOf(1), "cal", "dev2", seal), kiv::CryptoException);
  Bytes otherVersion = seal;
  otherVersion[5] = 8;
  EXPECT_THROW(CalendarSeal::open(crypto(), keyOf(1), "cal", "dev", otherVersion), kiv::CryptoException);
  Bytes otherFormat = seal;
  otherFormat[1] = 2;
  EXPECT_EQ(test::errorMessageOf<kiv::CryptoException>(
                [&] { CalendarSeal::open(crypto(), keyOf(1), "cal", "dev", otherFormat); }),
            "Not a calendar seal this build reads");
  EXPECT_FALSE(CalendarSeal::recognises(Bytes(18, 0xC1)));
  EXPECT_TRUE(CalendarSeal::recognises(Bytes(19, 0xC1)));
  EXPECT_EQ(CalendarSeal::keyVersionOf(Bytes{0xC1, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}), -2);
  EXPECT_THROW(CalendarSeal::keyVersionOf(Bytes{0xC1, 0x01, 0, 0, 7}),
               IndexError);  // cut off: no read past the end
  EXPECT_EQ(asText(CalendarSeal::aad("c", "d", -3)), std::string("vostrelle/calendar-seal/v1c\0d\0-3", 32));
}

TEST(EventSeal, RoundTripReadersAndRefusals) {
  const auto& reader = deviceKeys(1);
  const auto& outsider = deviceKeys(2);
  const Bytes json = toBytes("{\"x\":1}");
  const Bytes seal = EventSeal::seal(crypto(), {reader.identity()}, "cal", "dev", json);
  EXPECT_EQ(EventSeal::open(crypto(), reader, "cal", "dev", seal), json);
  EXPECT_EQ(EventSeal::open(crypto(), outsider, "cal", "dev", seal), std::nullopt);
  EXPECT_THROW(EventSeal::open(crypto(), reader, "cal", "other", seal), kiv::CryptoException);
  EXPECT_EQ(EventSeal::readersOf(seal, reader.identity()),
            std::set<std::string>{kiv::membership::memberId(reader.identity().signingKey())});
  EXPECT_TRUE(EventSeal::readersOf(Bytes{0xC2, 1, 0}, reader.identity()).empty());
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { EventSeal::seal(crypto(), {}, "cal", "dev", json); }),
            "An event sealed for nobody");

  const std::size_t w = EventSeal::wrappedLength(seal);
  EXPECT_EQ(seal.size(), 18 + w + json.size() + 16);
  struct Case {
    Bytes seal;
    std::string message;
  };
  Bytes topBit = seal;
  topBit[2] |= 0x80;
  Bytes tooLong = seal;
  const std::uint32_t over = static_cast<std::uint32_t>(seal.size() - 18 + 1);
  std::ranges::copy(fixed32(over), tooLong.begin() + 2);
  const std::vector<Case> cases = {
      {topBit, "A truncated event seal"},
      {tooLong, "A truncated event seal"},
      {Bytes{0xC2, 0x01, 0, 0, 0, 0, 0}, "A truncated event seal"},
      {Bytes{0xC2, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Not an event seal this build reads"},
      {Bytes{0xC2, 0x01, 0, 0, 0, 0}, "Not an event seal this build reads"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::errorMessageOf<kiv::CryptoException>([&] { EventSeal::wrappedLength(c.seal); }),
              c.message);
  }
  Bytes exact = seal;
  const std::uint32_t fits = static_cast<std::uint32_t>(seal.size() - 18);
  std::ranges::copy(fixed32(fits), exact.begin() + 2);
  EXPECT_EQ(EventSeal::wrappedLength(exact), fits);
}

}  // namespace
}  // namespace vostrelle::sharing::sync
