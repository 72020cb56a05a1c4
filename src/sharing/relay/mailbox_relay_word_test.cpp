// What the relay states of another device's lane (its count, head and drain) and what it serves of
// it decide nothing a device holds or skips: a relay that lies about a partner's lane, for as many
// rounds as it likes, only makes that lane wait, and once an honest relay serves the rest the
// device holds every change of the partner, through a restart too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/sync/record_values.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using testing::Device;
using testing::kSlot;

// How the relay lies about one lane.
enum class Lie {
  None,
  FalseDrain,     // states the lane drained to its end, and serves none of it
  FromAbove,      // serves the lane from one envelope above where it was asked
  MissingMiddle,  // leaves out the second envelope it first served, for as long as it lies
  MadeUpHead,     // states a head no copy of the lane has, and the lane drained to it, and serves
                  // the lane as it is
};

// The real client of the relay on loopback, with the lie told about `lane` while `lie` is set.
class LyingClient final : public RelayClient {
 public:
  LyingClient(std::shared_ptr<RelayClient> inner, std::string lane) : inner_(std::move(inner)), lane_(lane) {}
  Lie lie = Lie::None;

  void clearLane(const std::string& lane) override { inner_->clearLane(lane); }
  RelayCursors cursors() override { return inner_->cursors(); }
  void deletePushToken(const std::string& device) override { inner_->deletePushToken(device); }
  std::vector<LaneEnvelope> fetchSince(const std::string& lane, std::int32_t since) override {
    std::vector<LaneEnvelope> out;
    streamSince(lane, since, [&](LaneEnvelope e, std::size_t) {
      out.push_back(std::move(e));
      return true;
    });
    return out;
  }
  void streamSince(const std::string& lane, std::int32_t since, const EnvelopeSink& take) override {
    if (lane != lane_ || lie == Lie::None || lie == Lie::MadeUpHead)
      return inner_->streamSince(lane, since, take);
    if (lie == Lie::FalseDrain) return;
    std::int32_t served = 0;
    inner_->streamSince(lane, since, [&](LaneEnvelope e, std::size_t size) {
      if (lie == Lie::MissingMiddle && !missing_ && served == 1) missing_ = e.seq();
      const bool left =
          (lie == Lie::FromAbove && served == 0) || (lie == Lie::MissingMiddle && missing_ == e.seq());
      ++served;
      return left ? true : take(std::move(e), size);
    });
  }
  LaneSummaries laneSummaries() override { return inner_->laneSummaries(); }
  std::optional<Bytes> membership() override { return inner_->membership(); }
  DoorbellOutcome ping(const std::string& device) override { return inner_->ping(device); }
  void postCursor(const std::string& device, const LaneSummaries& cursor, const CursorWord& word) override {
    inner_->postCursor(device, cursor, word);
  }
  void putMembership(ByteView log) override { inner_->putMembership(log); }
  void putPushToken(const std::string& device, const std::string& token) override {
    inner_->putPushToken(device, token);
  }
  bool putSnapshot(std::int32_t generation, const LaneMarks& marks, ByteView envelope) override {
    return inner_->putSnapshot(generation, marks, envelope);
  }
  void requestRejoin(const std::string& device) override { inner_->requestRejoin(device); }
  std::optional<Bytes> snapshot() override { return inner_->snapshot(); }
  std::optional<RelayState> state() override {
    std::optional<RelayState> state = inner_->state();
    if (!state || lie == Lie::None) return state;
    RelayLanes lanes;
    for (auto [lane, relayLane] : state->lanes) {
      if (lane == lane_ && lie == Lie::FalseDrain) relayLane.drained = relayLane.count;
      if (lane == lane_ && lie == Lie::MadeUpHead) {
        relayLane.head = std::string(64, 'e');
        relayLane.drained = relayLane.count;
      }
      lanes.put(lane, relayLane);
    }
    state->lanes = std::move(lanes);
    return state;
  }
  bool uploadBatch(const std::string& lane, std::int32_t from,
                   const std::vector<LaneEnvelope>& envelopes) override {
    return inner_->uploadBatch(lane, from, envelopes);
  }

 private:
  std::shared_ptr<RelayClient> inner_;
  std::string lane_;
  std::optional<std::int32_t> missing_;
};

// A device whose relay client lies about one lane; `restart` builds its engine again over its store.
struct Lied {
  Lied(const std::string& baseUrl, const std::string& lane, std::shared_ptr<sync::LaneStore> store = nullptr)
      : peer(0, sync::testing::epochKeys({0}), std::nullopt, std::move(store)),
        client(std::make_shared<LyingClient>(
            std::make_shared<HttpRelayClient>(std::make_shared<HttpClient>(Device::options()), baseUrl,
                                              kSlot),
            lane)),
        mailbox(*peer.engine, client, peer.calendarStore->ledgerFor(peer.engine->lane()), peer.id) {}
  MailboxRound round() { return mailbox.runOnce(std::nullopt); }

  sync::testing::Peer peer;
  std::shared_ptr<LyingClient> client;
  MailboxSync mailbox;
};

std::map<std::string, std::string> titles(const sync::SyncState& state) {
  std::map<std::string, std::string> out;
  for (const auto& record : state.records()) {
    if (const std::string* text = sync::textOf(*record, sync::SharedField::TITLE)) out[record->id()] = *text;
  }
  return out;
}

TEST(MailboxRelayWord, ALieAboutAPartnersLaneOnlyMakesItWaitUntilAnHonestRelayServesIt) {
  const struct {
    const char* name;
    Lie lie;
  } cases[] = {{"a false drain", Lie::FalseDrain},
               {"a lane served from above", Lie::FromAbove},
               {"a missing envelope in the middle", Lie::MissingMiddle},
               {"a made-up head", Lie::MadeUpHead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vostrelle::testing::TestRelay relay;
    sync::testing::CapturedLog log;
    Device b(1, relay.baseUrl());
    const std::string lane = b.peer.engine->lane();
    auto a = std::make_unique<Lied>(relay.baseUrl(), lane);
    b.edit("r0", "soup");
    b.edit("r1", "bread");
    b.round();
    a->round();
    ASSERT_EQ(titles(a->peer.engine->state()), titles(b.peer.engine->state()));
    for (int i = 2; i < 6; ++i) b.edit("r" + std::to_string(i), "dish " + std::to_string(i));
    b.round();

    a->client->lie = c.lie;
    for (int round = 0; round < 3; ++round) a->round();
    // Nothing of the lane was skipped: it still ends where a continuous copy of it ends.
    EXPECT_EQ(a->peer.engine->laneStart(lane), 0);
    if (c.lie != Lie::MadeUpHead) {
      const auto waiting = a->peer.engine->waitingLanes();
      ASSERT_TRUE(waiting.contains(lane));
      EXPECT_EQ(log.matching("waits for the rest of it").size(), 1u);
    }

    a->client->lie = Lie::None;
    b.edit("r6", "after the lie");
    b.round();
    for (int round = 0; round < 2; ++round) a->round();
    EXPECT_EQ(titles(a->peer.engine->state()), titles(b.peer.engine->state()));
    EXPECT_EQ(*a->peer.engine->laneSummaries().find(lane), *b.peer.engine->laneSummaries().find(lane));
    EXPECT_FALSE(a->peer.engine->waitingLanes().contains(lane));

    // Told once more, then honest again after a restart: the same.
    a->client->lie = c.lie;
    b.edit("r7", "before the restart");
    b.round();
    a->round();
    const auto store = a->peer.store;
    a.reset();
    a = std::make_unique<Lied>(relay.baseUrl(), lane, store);
    b.edit("r8", "after the restart");
    b.round();
    for (int round = 0; round < 2; ++round) a->round();
    EXPECT_EQ(titles(a->peer.engine->state()), titles(b.peer.engine->state()));
    EXPECT_EQ(titles(a->peer.engine->state()).size(), 9u);
  }
}

// The relay states, for one round, that its copy of our lane parts from ours below where ours
// ends (a head nobody wrote), and serves nothing of it: it drained it to its end, or it was
// emptied. Our lane starts again at nothing: it waits the word out, keeps its place, and with an
// honest relay goes on as it was.
TEST(MailboxRelayWord, AMadeUpHeadOfOurLaneBelowItsEndStartsNothingAgain) {
  const struct {
    const char* name;
    bool emptied;  // else it drains the three ops it holds, which the partner took in
  } cases[] = {{"drained to its end", false}, {"emptied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vostrelle::testing::TestRelay relay;
    sync::testing::CapturedLog log;
    Device a(0, relay.baseUrl());
    Device b(1, relay.baseUrl());
    const std::string lane = a.peer.engine->lane();
    a.edit("r0", "soup");
    a.edit("r1", "bread");
    a.round();
    b.round();
    b.round();
    a.edit("r2", "salt");
    a.round();
    b.round();
    if (c.emptied) {
      relay.forgetEverything();
    } else {
      relay.drain(kSlot, lane, 3);
    }
    a.edit("r3", "oil");
    const sync::SyncState before = a.peer.engine->state();

    // An emptied relay holds no state document: the lie is all it states.
    std::optional<RelayState> lie = a.client->state();
    if (!lie) lie.emplace();
    lie->lanes.put(lane, RelayLane{3, std::string(64, 'e'), 3, std::nullopt, {}, {}});
    a.mailbox.runOnce(lie);
    EXPECT_EQ(a.peer.engine->laneStart(lane), 0);
    EXPECT_EQ(*a.peer.engine->highWaterMarks().find(lane), 4);
    EXPECT_TRUE(a.peer.engine->state() == before);

    for (int round = 0; round < 2; ++round) {
      a.round();
      b.round();
    }
    EXPECT_EQ(a.peer.engine->laneStart(lane), 0);
    EXPECT_EQ(titles(b.peer.engine->state()), titles(a.peer.engine->state()));
    EXPECT_EQ(titles(a.peer.engine->state()).size(), 4u);
    EXPECT_EQ(*a.client->laneSummaries().find(lane), *a.peer.engine->laneSummaries().find(lane));
    EXPECT_TRUE(log.matching("begins again").empty());
  }
}

}  // namespace
}  // namespace vostrelle::sharing::relay
