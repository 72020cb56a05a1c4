// Two devices, each with its own engine, HTTP client and mailbox, converging through the test
// relay running as its own process on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "sharing/relay/mailbox_test_support.h"
#include "testing/relay/relay_process.h"

namespace vostrelle::sharing::relay {
namespace {

using relay::testing::Device;
using relay::testing::kSlot;
using ::testing::HasSubstr;
using vostrelle::test::errorMessageOf;
using vostrelle::testing::RelayProcess;

// A relay that cannot start fails the test at once, saying why.
TEST(RelayProcessStart, FailsWithTheReason) {
  struct Case {
    const char* program;
    const char* reason;
  };
  for (const Case& c : {Case{"/bin/false", "/bin/false ended before it printed its port"},
                        Case{"/bin/echo", "/bin/echo printed \"\" for its port"},
                        Case{"/nonexistent/relay", "/nonexistent/relay ended before it printed its port"}}) {
    EXPECT_THAT(errorMessageOf<std::runtime_error>([&] { RelayProcess relay(c.program); }),
                HasSubstr(c.reason));
  }
}

TEST(RelayProcessAdmin, RecordedRequestsAndRefusedCalls) {
  RelayProcess relay(TEST_RELAY_PROGRAM);
  HttpClient client;
  client.send(
      HttpRequest{"GET", relay.baseUrl() + "/v1/slots/s1/state?x=1", std::nullopt, false, std::nullopt});
  EXPECT_EQ(relay.requests(), std::vector<std::string>{"GET /v1/slots/s1/state"});
  relay.forgetRequests();
  EXPECT_EQ(relay.requests(), std::vector<std::string>{});
  EXPECT_EQ(errorMessageOf<std::runtime_error>([&] { relay.admin("unknown?x=1"); }),
            "test relay: POST /admin/unknown?x=1 answered 404: ");
}

class RelayConvergence : public ::testing::Test {
 protected:
  void converged() {
    EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());
    EXPECT_EQ(a.peer.engine->laneSummaries(), b.peer.engine->laneSummaries());
  }

  sync::testing::CapturedLog log;
  RelayProcess relay{TEST_RELAY_PROGRAM};
  Device a{0, relay.baseUrl()};
  Device b{1, relay.baseUrl()};
};

TEST_F(RelayConvergence, EditsOnBothSidesAndOnOneField) {
  a.edit("r1", "a1");
  b.edit("r2", "b1");
  // Both change one field while apart; the later stamp wins on both.
  a.edit("shared", "from a");
  b.edit("shared", "from b");
  b.edit("shared", "from b again");
  for (int i = 0; i < 2; ++i) {
    a.round();
    b.round();
  }
  converged();
  const auto record = a.peer.engine->state().find("shared");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get(sync::SharedField::TITLE),
            sync::SharedValue(sync::SharedValue::Text{"from b again"}));
  EXPECT_EQ(a.peer.engine->state().records().size(), 3u);
}

TEST_F(RelayConvergence, ADeviceOfflineForAThousandChanges) {
  b.round();
  for (int i = 0; i < 1000; ++i) {
    a.edit("r" + std::to_string(i % 50), "v" + std::to_string(i));
    if (i % 250 == 249) a.round();
  }
  const auto back = b.round();
  EXPECT_EQ(back.pulled, 1000);
  converged();
}

TEST_F(RelayConvergence, RelayLosesTheTailOfALane) {
  for (int i = 0; i < 10; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  b.round();
  const auto stale = a.client->state();
  relay.admin("truncate?slot=" + kSlot + "&lane=" + a.peer.engine->lane() + "&count=4");
  a.edit("late", "v");
  // With what the relay says now, a uploads what it lost; with a state read before the loss,
  // its upload misses the relay's end, and a uploads its lane from where the relay's copy ends.
  EXPECT_EQ(a.mailbox.runOnce(stale).pushed, 7);
  EXPECT_THAT(log.matching("Mailbox: the relay's copy of " + a.peer.engine->lane() + " ended at seq 4"),
              ::testing::SizeIs(1));
  b.round();
  converged();
}

TEST_F(RelayConvergence, CursorsAndDoorbell) {
  b.client->putPushToken(b.peer.id, "token-b");
  a.edit("r1", "v");
  a.edit("r2", "v");
  EXPECT_EQ(a.round().pushed, 2);
  EXPECT_THAT(
      log.matching("Mailbox: rang the doorbell"),
      ::testing::ElementsAre(HasSubstr("after uploading 2 op(s), reaching 1 of 1 registered device(s)")));
  b.round();
  const auto confirmed = a.round();
  EXPECT_EQ(confirmed.confirmed, 2);
  EXPECT_TRUE(relay::testing::ownLaneAcknowledged(a));
  relay.admin("doorbell?configured=0");
  a.edit("r3", "v");
  a.round();
  EXPECT_THAT(log.matching("no push credentials"), ::testing::SizeIs(1));
}

TEST_F(RelayConvergence, MembershipLogExchange) {
  const Bytes log1{'l', 'o', 'g', '1'};
  std::optional<Bytes> adopted;
  MailboxHooks publishing;
  publishing.localMembershipLog = [&] { return std::optional<Bytes>(log1); };
  MailboxHooks adopting;
  adopting.adoptMembershipLog = [&](ByteView bytes) { adopted = Bytes(bytes.begin(), bytes.end()); };
  Device owner(2, relay.baseUrl(), publishing);
  Device joiner(3, relay.baseUrl(), adopting);
  owner.round();
  joiner.round();
  EXPECT_EQ(adopted, log1);
  // Published once; the next round of the owner sees its own log on the relay and sends none.
  relay.forgetRequests();
  owner.round();
  for (const auto& request : relay.requests())
    EXPECT_FALSE(request.starts_with("PUT ") && request.find("membership") != std::string::npos) << request;
}

}  // namespace
}  // namespace vostrelle::sharing::relay
