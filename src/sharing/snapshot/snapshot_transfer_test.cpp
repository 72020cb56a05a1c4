/*
 * Tests SnapshotTransfer against a TestRelay reached over HTTP. A Relay fixture seals kPlaintext
 * into an envelope of a chosen calendar, lane, seq and epoch, and puts it at the relay under that
 * seq. It then builds transfers for "cal-1" that hold keys for epochs 0 and 1 and, optionally, a
 * kept generation. The cases cover repeated opening, an empty relay, each kind of refused envelope
 * with its single WARNING line, the kept-generation gate that skips the request, and a relay
 * failure reaching the caller as RelayException.
 */
#include "sharing/snapshot/snapshot_transfer.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "sharing/relay/http_relay_client.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/sync/engine_test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::snapshot {
namespace {

using diagnostics::LogLevel;
using sync::testing::CapturedLog;
using sync::testing::epochKeys;
using sync::testing::keyOf;
using sync::testing::sealedEnvelope;
using vostrelle::test::errorMessageOf;

// Every sealed test snapshot carries this text, and open's result is compared with it byte for
// byte.
constexpr char kPlaintext[] = R"({"cp":{"l":{},"r":[]}})";

struct Relay {
  vostrelle::testing::TestRelay server;
  relay::HttpRelayClient client{std::make_shared<relay::HttpClient>(), server.baseUrl(), "slot-1"};

  // The seq becomes the generation passed to putSnapshot, and the envelope is sealed under
  // keyOf(epoch); ASSERT_TRUE ends the test if the relay does not take it.
  void holds(const std::string& calendar, const std::string& lane, std::int32_t seq, std::int32_t epoch) {
    const auto envelope = sealedEnvelope(calendar, lane, seq, epoch, keyOf(epoch), asBytes(kPlaintext));
    ASSERT_TRUE(client.putSnapshot(seq, {}, envelope.serialise()));
  }
  // Only epochs 0 and 1 have keys here, so an envelope sealed under epoch 2 cannot open.
  SnapshotTransfer transfer(std::optional<std::int32_t> kept = std::nullopt) {
    return SnapshotTransfer(client, kiv::provider(), epochKeys({0, 1}), "cal-1", kept);
  }
};

// The kept generation 7 is below the requested 8, so the gate passes; both opens return the same
// plaintext and log nothing, since no freshness check is made.
TEST(SnapshotTransfer, OpensThisCalendarsSnapshotAsOftenAsAsked) {
  Relay relay;
  relay.holds("cal-1", "co-device-snapshot", 8, 1);
  CapturedLog log;
  auto transfer = relay.transfer(7);
  EXPECT_EQ(transfer.open(8), toBytes(kPlaintext));
  EXPECT_EQ(transfer.open(8), toBytes(kPlaintext));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SnapshotTransfer, ANoneAtTheRelayIsNothingAndSaysNothing) {
  Relay relay;
  CapturedLog log;
  EXPECT_EQ(relay.transfer().open(3), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

// Each case stores one envelope that differs from the requested one in a single respect, and every
// case gives nothing plus the same full log line, level and sub-tag "in" included.
TEST(SnapshotTransfer, RefusesAnythingButThisCalendarsSnapshotOfTheRequestedGeneration) {
  struct Case {
    const char* name;
    std::string calendar;
    std::string lane;
    std::int32_t seq;
    std::int32_t epoch;
  } cases[] = {
      {"another generation", "cal-1", "co-device-snapshot", 7, 0},
      {"another calendar", "cal-2", "co-device-snapshot", 8, 0},
      {"another lane", "cal-1", "device-0123456789abcdef", 8, 0},
      {"an epoch whose key this device lacks", "cal-1", "co-device-snapshot", 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    relay.holds(c.calendar, c.lane, c.seq, c.epoch);
    CapturedLog log;
    EXPECT_EQ(relay.transfer().open(8), std::nullopt);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "WARNING CalendarSharing/in Snapshot: generation 8 did not open as this calendar's; "
                  "ignored"});
  }
  Relay relay;
  // The next answer is a 200 whose body cannot parse as an envelope; it is refused with the same
  // message as a wrong envelope.
  relay.server.answerNext(200, "not an envelope");
  CapturedLog log;
  EXPECT_EQ(relay.transfer().open(8), std::nullopt);
  EXPECT_EQ(log.messages(LogLevel::WARNING),
            std::vector<std::string>{"Snapshot: generation 8 did not open as this calendar's; ignored"});
}

TEST(SnapshotTransfer, AGenerationNotNewerThanTheKeptOneIsNotEvenFetched) {
  Relay relay;
  relay.holds("cal-1", "co-device-snapshot", 5, 0);
  // This drops the put request made by holds, so requests() below shows only fetches.
  relay.server.clearRequests();
  CapturedLog log;
  // An equal kept generation (5 against 5) and a higher one (9 against 5) are both refused before
  // any request is made.
  EXPECT_EQ(relay.transfer(5).open(5), std::nullopt);
  EXPECT_EQ(relay.transfer(9).open(5), std::nullopt);
  EXPECT_TRUE(relay.server.requests().empty());
  EXPECT_EQ(log.messages(LogLevel::WARNING),
            (std::vector<std::string>{"Snapshot: generation 5 is not newer than the kept 5; ignored",
                                      "Snapshot: generation 5 is not newer than the kept 9; ignored"}));
}

TEST(SnapshotTransfer, AFailedRequestReachesTheCaller) {
  Relay relay;
  // The next request fails with status 500; errorMessageOf returns something other than kNoError
  // only if a RelayException escaped open.
  relay.server.failNext(1, 500);
  EXPECT_NE(errorMessageOf<relay::RelayException>([&] { relay.transfer().open(1); }),
            vostrelle::test::kNoError);
}

}  // namespace
}  // namespace vostrelle::sharing::snapshot
