// Two devices, each with its own engine, HTTP client and mailbox, converging through the test
// relay running as its own process on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "sharing/relay/mailbox_test_support.h"
#include "testing/daemon_process.h"

namespace vostrelle::sharing::relay {
namespace {

using relay::testing::Device;
using relay::testing::kSlot;
using ::testing::HasSubstr;
using vostrelle::testing::ChildProcess;
using vostrelle::testing::eventually;
using vostrelle::testing::ScratchDirectory;

class RelayProcess {
 public:
  RelayProcess() : process_(TEST_RELAY_PROGRAM, {}, scratch_.path()) {
    EXPECT_TRUE(eventually([&] { return process_.standardOutput().find('\n') != std::string::npos; }));
    baseUrl_ =
        "http://127.0.0.1:" + process_.standardOutput().substr(0, process_.standardOutput().find('\n'));
  }
  ~RelayProcess() {
    process_.signal(SIGTERM);
    process_.waitExit();
  }
  const std::string& baseUrl() const { return baseUrl_; }

  // An admin call; the relay answers 200 when it did what was asked.
  void admin(const std::string& pathAndQuery) {
    const auto response =
        admin_.send(HttpRequest{"POST", baseUrl_ + "/admin/" + pathAndQuery, Bytes(), false});
    ASSERT_EQ(response.status, 200) << pathAndQuery;
  }

 private:
  ScratchDirectory scratch_;
  ChildProcess process_;
  std::string baseUrl_;
  HttpClient admin_;
};

class RelayConvergence : public ::testing::Test {
 protected:
  void converged() {
    EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());
    EXPECT_EQ(a.peer.engine->laneSummaries(), b.peer.engine->laneSummaries());
  }

  sync::testing::CapturedLog log;
  RelayProcess relay;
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
  // its upload misses the relay's end and the lane is replaced whole.
  EXPECT_EQ(a.mailbox.runOnce(stale).pushed, 11);
  EXPECT_THAT(log.matching("Mailbox: replaced the relay's copy of"), ::testing::SizeIs(1));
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
  EXPECT_TRUE(confirmed.allConfirmed);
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
  owner.round();
  EXPECT_EQ(owner.mailbox.lastPublishedMembership(), log1);
}

}  // namespace
}  // namespace vostrelle::sharing::relay
