#include "sharing/relay/mailbox_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

#include "base/test_support.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/sync/record_values.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using test::errorMessageOf;
using testing::Device;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kSlot;
using testing::Partners;
using testing::relayMarks;
using testing::relayOpsSince;
using testing::titled;
using vostrelle::testing::RecordedRequest;
using vostrelle::testing::TestRelay;

// The partner's confirmed mark of `lane` in `acks`, -1 where there is none.
std::int32_t ackOf(const LaneMarks& acks, const std::string& lane) {
  const std::int32_t* mark = acks.find(lane);
  return mark ? *mark : -1;
}

LaneEnvelope bare(const std::string& lane, std::int32_t seq) {
  return LaneEnvelope(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, "cal-1", lane, seq, 0,
                      Bytes{1, 2});
}

std::vector<std::string> described(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    std::string path = r.path.substr(r.path.find(kSlot) + kSlot.size());
    out.push_back(r.method + " " + path + (r.query.empty() ? "" : "?" + r.query));
  }
  return out;
}

class MailboxTest : public ::testing::Test {
 protected:
  RelayState state() { return *a.client->state(); }
  std::vector<std::string> requests() { return described(relay.requests()); }

  TestRelay relay;
  sync::testing::CapturedLog log;
  Device a{0, relay.baseUrl()};
  Device b{1, relay.baseUrl()};
};

TEST_F(MailboxTest, TransportUploadsLaneByLaneInOrder) {
  MailboxTransport transport(*a.client);
  EXPECT_EQ(transport.upload({bare("lane-b", 1), bare("lane-a", 1), bare("lane-b", 0), bare("lane-a", 0)}),
            4);
  EXPECT_THAT(requests(), ElementsAre("PUT /lanes/lane-a?from=0", "PUT /lanes/lane-b?from=0"));
  relay.clearRequests();
  EXPECT_TRUE(relayOpsSince(*a.client, LaneMarks{{"lane-a", 2}, {"lane-b", 1}}).size() == 1);
  EXPECT_THAT(requests(), ElementsAre("GET /lanes", "GET /lanes/lane-b?since=1"));
  EXPECT_EQ(relayMarks(*a.client), (LaneMarks{{"lane-a", 2}, {"lane-b", 2}}));

  // One lane, in order or not: one request for all of it, in seq order, every op counted.
  relay.clearRequests();
  EXPECT_EQ(transport.upload({bare("lane-d", 0), bare("lane-d", 1), bare("lane-d", 2)}), 3);
  EXPECT_EQ(transport.upload({bare("lane-e", 1), bare("lane-e", 0)}), 2);
  EXPECT_THAT(requests(), ElementsAre("PUT /lanes/lane-d?from=0", "PUT /lanes/lane-e?from=0"));
  EXPECT_EQ(relayMarks(*a.client), (LaneMarks{{"lane-a", 2}, {"lane-b", 2}, {"lane-d", 3}, {"lane-e", 2}}));

  // A refused first group: one warning, a gap for its lane, nothing after it uploaded.
  relay.clearRequests();
  const auto message = errorMessageOf<RelayLaneGap>([&] {
    transport.upload({bare("lane-a", 5), bare("lane-c", 0)});
  });
  EXPECT_EQ(message, "relay rejected an op in lane-a");
  EXPECT_THAT(requests(), ElementsAre("PUT /lanes/lane-a?from=5"));
  EXPECT_THAT(log.matching("Relay refused"),
              ElementsAre(HasSubstr("Relay refused lane-a from 5: its copy of the lane diverged")));
  EXPECT_EQ(transport.upload({}), 0);
}

TEST_F(MailboxTest, RemovedDeviceSendsNothing) {
  relay.markRemoved(kSlot, a.peer.id, 1234);
  const auto s = state();
  relay.clearRequests();
  const auto result = a.mailbox.runOnce(s);
  EXPECT_EQ(result.removedAtMillis, 1234);
  EXPECT_EQ(result.pulled + result.pushed + result.confirmed, 0);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(MailboxTest, PartnersExchangeThroughTheRelayAndAnIdleRoundSendsNothing) {
  a.edit("r1", "from a");
  const auto first = a.round();
  EXPECT_EQ(first.pushed, 1);
  EXPECT_THAT(log.matching("Mailbox: rang the doorbell"), ElementsAre(HasSubstr("after uploading 1 op(s)")));
  EXPECT_EQ(b.round().pulled, 1);
  EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());

  // b's cursor tells a that b holds its op.
  const auto confirm = a.round();
  EXPECT_EQ(confirm.confirmed, 1);
  EXPECT_TRUE(ownLaneAcknowledged(a));

  // Nothing new on either side: the state read is the only request.
  a.round();
  relay.clearRequests();
  const auto idle = a.round();
  EXPECT_THAT(requests(), ElementsAre("GET /state"));
  EXPECT_EQ(idle.pulled + idle.pushed, 0);
}

// A device's rounds travel over one kept connection.
TEST_F(MailboxTest, RoundsReuseOneConnection) {
  a.edit("r1", "x");
  a.round();
  a.edit("r2", "y");
  relay.failNext(1, 500);  // the chatty round sends every request it has
  a.round();
  EXPECT_GE(relay.requests().size(), 12u);
  EXPECT_EQ(relay.connections(), 1u);
  relay.clearRequests();
  EXPECT_EQ(b.round().pulled, 2);
  EXPECT_GE(relay.requests().size(), 3u);
  EXPECT_EQ(relay.connections(), 1u);
}

// A partner lane several times larger than one answer may be still arrives: it is read as a
// stream and reaches the engine as it comes. A round takes in no more than its bound, and the
// frame under way when it is reached; the rest follows in later rounds.
TEST_F(MailboxTest, LaneLargerThanTheAnswerCapArrives) {
  for (int i = 0; i < 40; ++i) a.edit("r" + std::to_string(i), std::string(900, 'x'));
  a.round();
  std::vector<std::int64_t> frames;
  for (const Bytes& e : relay.laneEnvelopes(kSlot, a.peer.engine->lane()))
    frames.push_back(4 + static_cast<std::int64_t>(e.size()));
  const std::int64_t total = std::accumulate(frames.begin(), frames.end(), std::int64_t{0});
  // The cap still lets the state document through, with the partners' signed cursors in it.
  HttpClient::Options small = Device::options();
  small.maxResponseBytes = 12288;
  ASSERT_GT(total, 3 * 12288);

  Device whole(2, relay.baseUrl(), {}, {0}, nullptr, small);
  EXPECT_EQ(whole.round().pulled, 40);
  EXPECT_EQ(whole.peer.engine->state(), a.peer.engine->state());

  Device bounded(3, relay.baseUrl(), {}, {0}, nullptr, small);
  const std::int64_t bound = total / 3;
  MailboxSync boundedRounds(*bounded.peer.engine, bounded.client,
                            bounded.peer.calendarStore->ledgerFor(bounded.peer.engine->lane()),
                            bounded.peer.id, {}, bound);
  std::vector<std::int32_t> rounds;
  for (std::int32_t held = 0; held < 40 && rounds.size() < 10;) {
    const std::int32_t pulled = boundedRounds.runOnce(std::nullopt).pulled;
    ASSERT_GT(pulled, 0);
    const auto begin = frames.begin() + held;
    EXPECT_LT(std::accumulate(begin, begin + pulled - 1, std::int64_t{0}), bound);
    rounds.push_back(pulled);
    held += pulled;
  }
  EXPECT_EQ(rounds.size(), 3u);
  EXPECT_EQ(bounded.peer.engine->state(), a.peer.engine->state());
}

TEST_F(MailboxTest, ARelayWithoutStateGetsTheChattyRound) {
  a.edit("r1", "x");
  relay.failNext(1, 500);
  const auto result = a.round();
  EXPECT_EQ(result.pushed, 1);
  EXPECT_THAT(requests(),
              ElementsAre("GET /state", "GET /lanes", "GET /lanes",
                          "PUT /lanes/device-" + a.peer.id + "?from=0", "GET /membership",
                          "PUT /cursor/" + a.peer.id, "GET /cursors", "POST /ping?from=" + a.peer.id));
}

// An op an older version sealed over the envelope limit (it sealed without looking) stops no
// device: its author goes on authoring and pushing after it; a partner reads it whole, with a
// warning naming its lane and seq, and takes in what comes after it; and an author whose store
// lacks it reads its own lane back past it and goes on from its end.
class OlderEnvelopeTest : public MailboxTest {
 protected:
  void SetUp() override {
    a.edit("r1", "before");
    const sync::SyncOp legacy{"r2", sync::SharedStamp{2, a.peer.id},
                              titled(std::string(LaneEnvelope::kMaxSize, 'x')), false};
    big = sync::testing::sealedEnvelope("cal-1", own, 1, 0, sync::testing::keyOf(0), legacy.serialise());
    ASSERT_GT(big.serialisedSize(), LaneEnvelope::kMaxSize);
    a.peer.engine->ingest({big});
    a.edit("r3", "after");
    ASSERT_EQ(a.round().pushed, 3);
  }
  bool holdsEvery(const Device& device, const std::vector<std::string>& records) {
    return std::all_of(records.begin(), records.end(), [&](const std::string& r) {
      return device.peer.engine->state().record(r) != nullptr;
    });
  }
  std::vector<std::string> named() {
    return log.matching("Mailbox: " + own + " seq 1 is an envelope of " +
                        std::to_string(big.serialisedSize()) + " bytes, over the 16777216-byte limit");
  }

  const std::string own = a.peer.engine->lane();
  LaneEnvelope big = bare(own, 1);
};

TEST_F(OlderEnvelopeTest, APartnerReadsPastIt) {
  b.edit("rb", "from b");
  b.round();
  EXPECT_TRUE(holdsEvery(b, {"r1", "r2", "r3", "rb"}));
  EXPECT_EQ(b.peer.store->nextSeq(own), 3);
  EXPECT_THAT(named(), ::testing::SizeIs(1));
  EXPECT_THAT(log.matching("cannot be read past"), ::testing::IsEmpty());
  EXPECT_EQ(relay.laneEnvelopes(kSlot, b.peer.engine->lane()).size(), 1u);

  a.edit("r4", "later");
  a.round();
  EXPECT_TRUE(holdsEvery(a, {"rb"}));
  b.round();
  EXPECT_TRUE(holdsEvery(b, {"r4"}));
  EXPECT_EQ(a.peer.engine->laneSummaries(), b.peer.engine->laneSummaries());
  EXPECT_THAT(log.matching("could not read our own lane back"), ::testing::IsEmpty());
}

TEST_F(OlderEnvelopeTest, ItsAuthorWithoutItReadsItsLaneBackPastIt) {
  // The same device with a store that holds its lane only up to the big envelope, as a vault put
  // back from before it would.
  Device again{0, relay.baseUrl()};
  again.peer.engine->ingest({*a.peer.store->envelopeAt(own, 0)});
  again.round();
  EXPECT_TRUE(holdsEvery(again, {"r1", "r2", "r3"}));
  EXPECT_EQ(again.peer.store->nextSeq(own), 3);
  EXPECT_THAT(named(), ::testing::SizeIs(1));
  EXPECT_THAT(log.matching("could not read our own lane back"), ::testing::IsEmpty());

  again.edit("r4", "later");
  EXPECT_EQ(again.round().pushed, 1);
  b.round();
  EXPECT_TRUE(holdsEvery(b, {"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(again.peer.engine->laneSummaries(), b.peer.engine->laneSummaries());
}

// A relay that serves a blob over the limit in place of a real envelope achieves what not
// answering would: nothing it serves opens, so the lane waits where it is, nothing held is lost or
// replaced, and the partner's other lanes and push go on. Served the real lane again, the partner
// takes it in.
TEST_F(OlderEnvelopeTest, ABlobServedInItsPlaceOnlyMakesTheLaneWait) {
  relay.stash(own, "real");
  relay.truncate(kSlot, own, 1);
  const LaneEnvelope blob(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, "cal-1", own, 1, 0,
                          Bytes(LaneEnvelope::kMaxSize, 0x5a));
  ASSERT_TRUE(a.client->uploadBatch(own, 1, {blob, *a.peer.store->envelopeAt(own, 2)}));
  b.edit("rb", "from b");
  EXPECT_NO_THROW(b.round());
  EXPECT_TRUE(holdsEvery(b, {"r1", "rb"}));
  EXPECT_EQ(b.peer.engine->state().record("r2"), nullptr);
  EXPECT_EQ(b.peer.engine->state().record("r3"), nullptr);
  EXPECT_EQ(b.peer.store->nextSeq(own), 1);
  EXPECT_EQ(relay.laneEnvelopes(kSlot, b.peer.engine->lane()).size(), 1u);

  relay.serve("real");
  b.round();
  ASSERT_TRUE(holdsEvery(b, {"r1", "r2", "r3", "rb"}));
  EXPECT_EQ(b.peer.store->envelopeAt(own, 1)->serialise(), big.serialise());
}

// A failed read-back of the own lane must not replace the relay's longer copy with fewer ops:
// the copy is read again and taken in.
TEST_F(MailboxTest, ReadBackFailureKeepsTheRelaysLongerCopy) {
  for (int i = 0; i < 12; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  const auto all = a.peer.engine->opsSince({});
  // The same device, restored from a backup holding only its first 10 ops.
  Device restored(0, relay.baseUrl());
  restored.peer.engine->ingest(std::vector<LaneEnvelope>(all.begin(), all.begin() + 10));
  ASSERT_EQ(restored.peer.engine->highWaterMarks().entries().front().second, 10);
  const auto s = state();
  relay.failNext(1, 500);  // the read-back
  restored.mailbox.runOnce(s);
  EXPECT_EQ(relay.laneEnvelopes(kSlot, a.peer.engine->lane()).size(), 12u);
  EXPECT_THAT(log.matching("Mailbox: could not read our own lane back"), ::testing::SizeIs(1));
  EXPECT_THAT(log.matching("Mailbox: replacing the relay's copy"), ::testing::IsEmpty());
  EXPECT_EQ(restored.peer.engine->laneSummaries(), a.peer.engine->laneSummaries());
}

// Whatever a relay claims of our own lane, the device opens, authors and reaches its partners
// once the relay answers sanely again; a claim no envelope of ours backs starts nothing.
TEST(MailboxHostileRelay, AClaimOnOurOwnLaneNeverLocksTheDeviceOut) {
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    std::int64_t count;
    std::string head;
  } cases[] = {
      {"a head that is no hash", 5, "not a head"},       {"a head of odd length", 5, hash + "a"},
      {"an upper-case head", 5, std::string(64, 'A')},   {"a lane that cannot grow", 2147483647, hash},
      {"a lane with next to no room", 2147483000, hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    const std::string own = p.a.peer.engine->lane();
    p.relay.answerNext(200,
                       R"({"lanes":{")" + own + R"(":{"count":)" + std::to_string(c.count) + R"(,"head":")" +
                           c.head + R"(","drained":0}},"cursors":{}})",
                       "application/json");
    EXPECT_NO_THROW(p.a.round());
    EXPECT_FALSE(p.a.peer.engine->heldSummaries().contains(own));

    EXPECT_NO_THROW(p.a.edit("r1", "after"));
    p.a.round();
    EXPECT_EQ(p.b.round().pulled, 1);
    EXPECT_EQ(p.b.peer.engine->state(), p.a.peer.engine->state());
  }
}

// One identity that wrote on two copies of its lane (a device restored from a backup that
// authored before its first round): no op of either copy is lost, on the device or at its
// partner.
TEST(MailboxOwnLaneFork, NoOpOfEitherCopyIsLost) {
  const struct {
    const char* name;
    int held;   // of the 12 ops the relay holds
    int forks;  // ops the restored copy writes on top
  } cases[] = {
      {"as long as the relay's", 11, 1},
      {"shorter than the relay's", 10, 1},
      {"longer than the relay's", 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    for (int i = 0; i < 12; ++i) p.a.edit("r" + std::to_string(i), "v");
    p.a.round();
    p.b.round();
    const auto all = p.a.peer.engine->opsSince({});
    Device restored(0, p.relay.baseUrl());
    restored.peer.engine->ingest(std::vector<LaneEnvelope>(all.begin(), all.begin() + c.held));
    for (int i = 0; i < c.forks; ++i) restored.edit("f" + std::to_string(i), "restored");

    restored.round();
    p.b.round();
    restored.round();
    const auto state = restored.peer.engine->state();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(state.record("r" + std::to_string(i))) << i;
    for (int i = 0; i < c.forks; ++i) EXPECT_TRUE(state.record("f" + std::to_string(i))) << i;
    EXPECT_EQ(p.b.peer.engine->state(), state);
    EXPECT_EQ(p.relay.laneEnvelopes(kSlot, restored.peer.engine->lane()).size(),
              static_cast<std::size_t>(12 + c.forks));
    const std::string own = restored.peer.engine->lane();
    EXPECT_TRUE(*p.b.peer.engine->heldSummaries().find(own) ==
                *restored.peer.engine->heldSummaries().find(own));
    EXPECT_THAT(p.log.matching("Mailbox: replacing the relay's copy"), ::testing::IsEmpty());
  }
}

// A relay that answers a forked copy of our lane whose ops are not ours (they do not open) gets
// nothing taken from it and nothing of ours dropped.
TEST_F(MailboxTest, AForkedCopyThatDoesNotOpenIsNotTaken) {
  const std::string own = a.peer.engine->lane();
  for (int i = 0; i < 4; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  relay.truncate(kSlot, own, 2);
  MailboxTransport(*b.client).upload({bare(own, 2), bare(own, 3)});
  const auto held = a.peer.engine->heldSummaries();
  const auto before = a.peer.engine->state();

  a.round();
  EXPECT_EQ(a.peer.engine->heldSummaries(), held);
  EXPECT_EQ(a.peer.engine->state(), before);
  EXPECT_EQ(relay.laneEnvelopes(kSlot, own).size(), 4u);
  EXPECT_THAT(log.matching("Mailbox: could not replace the relay's copy of " + own),
              ElementsAre(HasSubstr("does not open here; both copies are kept")));
}

// A copy of our lane that forked from ours where the relay drained it serves nothing ours can be
// judged by: our lane waits while the partner, which holds that copy, carries it to us; our ops
// then follow its end and reach the partner beside what the other copy wrote, and the rounds
// still bring what partners wrote.
TEST_F(MailboxTest, OurOpsFollowACopyDrainedBeyondWhereItForkedFromOurs) {
  const std::string own = a.peer.engine->lane();
  for (int i = 0; i < 5; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  b.round();
  relay.drain(kSlot, own, 3);
  // The same device with nothing of its lane starts it at the relay's count, then writes two ops.
  Device restored(0, relay.baseUrl());
  restored.round();
  restored.edit("s0", "restored");
  restored.edit("s1", "restored");
  // The other copy writes two others there first, and the relay drains the first of them.
  a.edit("t0", "original");
  const std::int64_t t1 = a.edit("t1", "original").stamp.counter;
  a.round();
  b.round();
  relay.drain(kSlot, own, 6);
  b.edit("rb", "from b");
  b.round();

  // The restored copy waits for what it lacks of its lane, which b holds and carries to it.
  EXPECT_EQ(restored.round().pulled, 1);
  b.round();
  restored.round();
  EXPECT_TRUE(restored.peer.engine->state().record("rb"));
  EXPECT_TRUE(restored.peer.engine->state().record("s1"));
  EXPECT_EQ(relay.laneEnvelopes(kSlot, own).size(), 3u);
  EXPECT_EQ(state().lanes.find(own)->count, 9);
  EXPECT_THAT(log.matching("Mailbox: could not replace the relay's copy of " + own), ::testing::IsEmpty());
  b.round();
  for (const char* id : {"s0", "s1", "t1"}) ASSERT_TRUE(b.peer.engine->state().record(id)) << id;
  for (const char* id : {"s0", "s1"})
    EXPECT_GT(b.peer.engine->state().record(id)->fields().find(sync::SharedField::TITLE)->stamp.counter, t1)
        << id;
}

// A device that lost its store and finds its lane drained on the relay starts its lane at the
// relay's count; the stamps it makes next must lie above those it made before.
TEST_F(MailboxTest, CatchUpSeedNeverReusesAStamp) {
  std::int64_t highest = 0;
  for (int i = 0; i < 5; ++i) highest = a.edit("r" + std::to_string(i), "old").stamp.counter;
  a.round();
  relay.drain(kSlot, a.peer.engine->lane(), 3);
  Device fresh(0, relay.baseUrl());
  fresh.round();
  EXPECT_EQ(fresh.peer.engine->laneSummaries(), a.peer.engine->laneSummaries());
  const auto next = fresh.edit("r9", "new");
  EXPECT_GT(next.stamp.counter, highest);
  fresh.round();
  EXPECT_EQ(relay.laneEnvelopes(kSlot, a.peer.engine->lane()).size(), 3u);
}

// A lane that begins at a base cannot be uploaded whole: replacing the relay's copy with it
// would clear the copy and upload nothing, so the copy stays.
TEST_F(MailboxTest, LaneWithABaseNeverReplacesTheRelaysCopy) {
  for (int i = 0; i < 5; ++i) a.edit("r" + std::to_string(i), "old");
  a.round();
  relay.drain(kSlot, a.peer.engine->lane(), 3);
  Device fresh(0, relay.baseUrl());
  fresh.round();
  relay.markRejoining(kSlot, b.peer.id, 1);
  fresh.round();
  EXPECT_EQ(relay.laneEnvelopes(kSlot, a.peer.engine->lane()).size(), 2u);
  EXPECT_EQ(state().lanes.find(a.peer.engine->lane())->count, 5);
  EXPECT_THAT(log.matching("both copies are kept"), ::testing::SizeIs(1));
  EXPECT_THAT(log.matching("Mailbox: replacing the relay's copy"), ::testing::IsEmpty());
}

// A relay whose copy of our lane ends below where our lane begins (the relay restored from an
// older backup after our lane was started at its count) holds a copy shorter than ours: no
// divergence, no repair, no ERROR, round after round; one warning says that our ops cannot follow
// it, and the rounds still bring what partners wrote.
TEST_F(MailboxTest, ARelayCopyOfOurLaneEndingBelowOurStartIsNoDivergence) {
  const std::string own = a.peer.engine->lane();
  for (int i = 0; i < 5; ++i) a.edit("r" + std::to_string(i), "old");
  a.round();
  relay.drain(kSlot, own, 3);
  Device fresh(0, relay.baseUrl());
  fresh.round();
  ASSERT_EQ(fresh.peer.engine->laneStart(own), 5);
  relay.truncate(kSlot, own, 3);
  const auto held = fresh.peer.engine->heldSummaries();
  const auto errors = log.messages(diagnostics::LogLevel::ERROR);
  relay.clearRequests();
  for (int i = 0; i < 3; ++i) {
    b.edit("rb" + std::to_string(i), "from b");
    b.round();
    fresh.round();
    EXPECT_TRUE(fresh.peer.engine->state().record("rb" + std::to_string(i)));
  }
  EXPECT_EQ(log.messages(diagnostics::LogLevel::ERROR), errors);
  EXPECT_THAT(
      log.matching("Mailbox: the relay's copy of our lane ends at seq 3, below where ours begins (5)"),
      ::testing::SizeIs(1));
  EXPECT_THAT(requests(), ::testing::Not(::testing::Contains(HasSubstr("DELETE"))));
  EXPECT_EQ(fresh.peer.engine->heldSummaries().find(own)->count, held.find(own)->count);
  EXPECT_EQ(state().lanes.find(own)->count, 3);
}

// A stale state makes the upload of the own lane miss the relay's end: the relay refuses it,
// and the lane goes up from where the relay's copy really ends, which nothing is taken from.
TEST_F(MailboxTest, RefusedOwnLaneGoesOnFromTheRelaysEnd) {
  for (int i = 0; i < 6; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  const auto stale = state();
  for (int i = 0; i < 2; ++i) a.edit("s" + std::to_string(i), "v");
  relay.truncate(kSlot, a.peer.engine->lane(), 4);
  relay.clearRequests();
  const auto result = a.mailbox.runOnce(stale);
  EXPECT_EQ(result.pushed, 4);
  EXPECT_EQ(relay.laneEnvelopes(kSlot, a.peer.engine->lane()).size(), 8u);
  EXPECT_THAT(log.matching("Mailbox: the relay's copy of " + a.peer.engine->lane() + " ended at seq 4"),
              ::testing::SizeIs(1));
  EXPECT_THAT(requests(), ::testing::Not(::testing::Contains(HasSubstr("DELETE"))));
  EXPECT_EQ(b.round().pulled, 8);
  EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());
}

// "pushed" and the doorbell count what the relay took, not what was offered.
TEST_F(MailboxTest, PushedCountsWhatTheRelayTook) {
  b.edit("rb", "b");
  b.round();
  a.round();
  const auto before = state();
  // A relay whose copy of b's lane the state does not show yet: a offers b's op again, and
  // the relay refuses it.
  relay.clearRequests();
  RelayState stale = before;
  stale.lanes = RelayLanes();
  a.edit("ra", "a");
  const auto result = a.mailbox.runOnce(stale);
  // Lanes go up in name order and stop at the refused one; the ids are made afresh each run.
  const bool ownFirst = a.peer.engine->lane() < b.peer.engine->lane();
  EXPECT_EQ(result.pushed, ownFirst ? 1 : 0);
  EXPECT_EQ(log.matching("Mailbox: rang the doorbell").size(), ownFirst ? 2u : 1u);
  EXPECT_THAT(log.matching("is broken, and it is not ours to replace"), ::testing::SizeIs(1));
}

TEST_F(MailboxTest, CursorWorthPosting) {
  EXPECT_TRUE(a.mailbox.cursorWorthPosting({}));
  a.edit("r", "v");
  a.round();  // posts {own lane}
  const std::string own = a.peer.engine->lane();
  EXPECT_FALSE(a.mailbox.cursorWorthPosting({{own, {9, "x"}}}));
  EXPECT_TRUE(a.mailbox.cursorWorthPosting({{own, {1, "x"}}, {"lane-p", {1, "h"}}}));
}

// The ledger keeps the greatest count any partner's cursor reported of each lane, which only tells
// whether to wait.
TEST_F(MailboxTest, FoldCursors) {
  const std::string own = a.peer.engine->lane();
  for (int i = 0; i < 14; ++i) a.edit("r" + std::to_string(i % 3), "v" + std::to_string(i));
  auto at = [&](std::int32_t count) { return LaneSummary{count, a.peer.engine->headAt(own, count)}; };
  auto& acks = a.peer.calendarStore->peerAcks;
  const sync::testing::Peer third(2, sync::testing::epochKeys({0}));
  const std::string p1 = b.peer.id;
  const std::string p2 = third.id;
  auto fold = [&](const RelayCursors& cursors) { return a.mailbox.foldCursors(cursors); };
  EXPECT_EQ(fold({{a.peer.id, {{own, at(5)}}}}), 0);
  EXPECT_TRUE(acks.empty());
  acks.put(own, 10);
  EXPECT_EQ(fold({{p1, {{own, at(12)}}}, {p2, {{own, at(12)}}}}), 2);
  EXPECT_EQ(ackOf(acks, own), 12);
  EXPECT_EQ(fold({{p1, {{own, at(8)}, {"lane-p", {4, ""}}}}}), 0);
  EXPECT_EQ(ackOf(acks, own), 12);
  EXPECT_EQ(ackOf(acks, "lane-p"), 4);
  EXPECT_THAT(log.matching("Mailbox: partner confirmed"),
              ElementsAre(HasSubstr("confirmed 2 op(s) it now holds")));
  // Cursors that tell nothing new are not stored again; several partners' news is stored once.
  const int saves = a.peer.calendarStore->peerAckSaves;
  EXPECT_EQ(fold({{p1, {{own, at(11)}, {"lane-p", {4, ""}}}}, {p2, {{own, at(12)}}}}), 0);
  EXPECT_EQ(a.peer.calendarStore->peerAckSaves, saves);
  EXPECT_EQ(fold({{p1, {{own, at(13)}}}, {p2, {{"lane-p", {6, ""}}}}}), 1);
  EXPECT_EQ(a.peer.calendarStore->peerAckSaves, saves + 1);
  EXPECT_EQ(ackOf(acks, own), 13);
  EXPECT_EQ(ackOf(acks, "lane-p"), 6);

  // A cursor on another history of our lane, or one past where ours ends, counts in the ledger as
  // any report does: it decides nothing but whether to wait.
  const struct {
    const char* name;
    LaneSummary cursor;
  } anyReport[] = {
      {"another history", {14, std::string(64, 'e')}},
      {"past our end", {15, at(14).head}},
      {"far past our end", {1 << 20, std::string(64, 'e')}},
  };
  for (const auto& c : anyReport) {
    SCOPED_TRACE(c.name);
    acks.put(own, 12);
    EXPECT_EQ(fold({{p1, {{own, c.cursor}}}}), c.cursor.count - 12);
    EXPECT_EQ(ackOf(acks, own), c.cursor.count);
  }
}

// The relay's counts may be anything: a fold takes any count, up to the greatest, as the partner's
// word, and a second partner reporting the same end confirms nothing more.
TEST_F(MailboxTest, FoldingTakesAnyCountTheRelaySays) {
  const std::string own = a.peer.engine->lane();
  const std::int32_t written = 40;
  for (std::int32_t i = 0; i < written; ++i) a.edit("r" + std::to_string(i % 7), "v" + std::to_string(i));
  const LaneSummary end = *a.peer.engine->laneSummaries().find(own);
  ASSERT_EQ(end.count, written);
  auto& acks = a.peer.calendarStore->peerAcks;
  const sync::testing::Peer third(2, sync::testing::epochKeys({0}));
  const std::string p1 = b.peer.id;
  auto fold = [&](const RelayCursors& cursors) { return a.mailbox.foldCursors(cursors); };
  const std::int32_t most = std::numeric_limits<std::int32_t>::max();
  const struct {
    LaneSummary reported;
    std::int32_t confirmed;
  } cases[] = {
      {{20, a.peer.engine->headAt(own, 20)}, 19},
      {end, written - 1},
      {{most, end.head}, most - 1},
      {{most, std::string(64, 'e')}, most - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.count);
    acks.put(own, 1);
    ASSERT_EQ(fold({{p1, {{own, c.reported}}}}), c.confirmed);
    EXPECT_EQ(ackOf(acks, own), 1 + c.confirmed);
  }

  acks.put(own, 1);
  ASSERT_EQ(fold({{p1, {{own, end}}}, {third.id, {{own, end}}}}), written - 1);
  EXPECT_EQ(ackOf(acks, own), written);
}

TEST_F(MailboxTest, MembershipExchange) {
  Bytes ours{1, 2, 3};
  std::vector<Bytes> adopted;
  MailboxHooks hooks;
  hooks.localMembershipLog = [&] { return std::optional<Bytes>(ours); };
  hooks.adoptMembershipLog = [&](ByteView bytes) { adopted.emplace_back(bytes.begin(), bytes.end()); };
  MailboxSync sync(*a.peer.engine, a.client, a.peer.calendarStore->ledgerFor(a.peer.engine->lane()),
                   a.peer.id, hooks);
  sync.exchangeMembership();
  EXPECT_THAT(requests(), ElementsAre("GET /membership", "PUT /membership"));
  EXPECT_THAT(adopted, ::testing::IsEmpty());
  relay.clearRequests();
  sync.exchangeMembership();  // the relay answers our own bytes: adopted, not published again
  EXPECT_THAT(requests(), ElementsAre("GET /membership"));
  EXPECT_THAT(adopted, ElementsAre(ours));
  // Failures of the read and the publish are logged and swallowed.
  ours = Bytes{4};
  relay.failNext(2, 500);
  sync.exchangeMembership();
  EXPECT_THAT(log.matching("Mailbox: could not read membership: membership: 500 Internal Server Error"),
              ::testing::SizeIs(1));
  EXPECT_THAT(
      log.matching("Mailbox: could not publish membership: put membership: 500 Internal Server Error"),
      ::testing::SizeIs(1));
  // Not published, so published at the next exchange; once published, not again, also where
  // the relay's copy cannot be read.
  relay.clearRequests();
  sync.exchangeMembership();
  EXPECT_THAT(requests(), ElementsAre("GET /membership", "PUT /membership"));
  relay.clearRequests();
  relay.failNext(1, 500);
  sync.exchangeMembership();
  EXPECT_THAT(requests(), ElementsAre("GET /membership"));
}

TEST_F(MailboxTest, Doorbell) {
  a.mailbox.ringIfPushed(0);
  EXPECT_TRUE(relay.requests().empty());
  a.mailbox.ringIfPushed(2);
  EXPECT_THAT(
      log.matching("Mailbox: rang the doorbell"),
      ElementsAre(HasSubstr(
          "Mailbox: rang the doorbell after uploading 2 op(s), reaching 0 of 0 registered device(s)")));
  relay.setDoorbellConfigured(false);
  a.mailbox.ringIfPushed(1);
  EXPECT_THAT(log.matching("no push credentials"), ::testing::SizeIs(1));
  relay.setDoorbellConfigured(true);
  relay.failNext(1, 500);
  a.mailbox.ringIfPushed(1);
  EXPECT_THAT(log.matching("Mailbox: doorbell failed: ping: 500 Internal Server Error"),
              ::testing::SizeIs(1));
}

TEST_F(MailboxTest, ResendForRejoiners) {
  for (int i = 0; i < 4; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  relay.markRejoining(kSlot, a.peer.id, 1);
  EXPECT_FALSE(a.mailbox.resendForRejoiners(state()));
  relay.markRejoining(kSlot, b.peer.id, 1);
  EXPECT_FALSE(a.mailbox.resendForRejoiners(state()));  // nothing drained
  relay.drain(kSlot, a.peer.engine->lane(), 2);
  relay.clearRequests();
  EXPECT_TRUE(a.mailbox.resendForRejoiners(state()));
  EXPECT_THAT(requests(), ElementsAre("GET /state", "GET /lanes", "DELETE /lanes/device-" + a.peer.id,
                                      "PUT /lanes/device-" + a.peer.id + "?from=0"));
  EXPECT_EQ(relay.laneEnvelopes(kSlot, a.peer.engine->lane()).size(), 4u);
}

// A partner whose cursor stops short of where the relay drained our lane gets our lane whole
// again where this device holds it from its start. Where our lane begins at a base it cannot be
// sent whole, and our new ops still go up after the relay's copy instead of waiting for that.
TEST_F(MailboxTest, AStrandedPartnerGetsOurLaneWholeWhereWeHoldItFromItsStart) {
  MailboxHooks hooks;
  hooks.partnerDevices = [&] { return std::set<std::string>{b.peer.id}; };
  Device owner(0, relay.baseUrl(), hooks);
  const std::string lane = owner.peer.engine->lane();
  b.round();  // its cursor names none of our lane
  for (int i = 0; i < 5; ++i) owner.edit("r" + std::to_string(i), "old");
  owner.round();
  relay.drain(kSlot, lane, 3);

  Device fresh(0, relay.baseUrl(), hooks);
  fresh.round();
  fresh.edit("r9", "new");
  fresh.round();
  EXPECT_EQ(state().lanes.find(lane)->count, 6);
  EXPECT_EQ(relay.laneEnvelopes(kSlot, lane).size(), 3u);
  EXPECT_THAT(log.matching("both copies are kept"), ::testing::IsEmpty());

  owner.round();  // reads back the op the fresh copy wrote, then sends the lane whole
  EXPECT_EQ(relay.laneEnvelopes(kSlot, lane).size(), 6u);
  b.round();
  EXPECT_EQ(*b.peer.engine->highWaterMarks().find(lane), 6);
}

// A device whose copy of another device's lane ends below where the relay drained it (it came back
// from an older copy) keeps the lane where it ends, waiting, and asks for the lane from there. A
// partner that holds the rest writes nothing of it on its own lane; the lane's author, which names
// the device among its partners (`partnerDevices`), sends its lane whole again, and the device then
// holds the same state and asks no more.
TEST_F(MailboxTest, APartnerBehindADrainedLaneGetsItAgainFromItsAuthor) {
  const std::string lane = a.peer.engine->lane();
  a.edit("r", "lunch");
  a.edit("s", "tea");
  a.round();
  Device c(2, relay.baseUrl());
  c.round();
  a.edit("r", "brunch");
  a.edit("r", "dinner");
  a.peer.engine->remove("s");
  a.round();
  b.round();
  relay.drain(kSlot, lane, 5);

  c.round();
  EXPECT_EQ(c.peer.engine->laneStart(lane), 0);
  EXPECT_EQ(c.peer.engine->waitingLanes().at(lane).from, 2);
  // The cursor says how far C holds the lane; its request says from where it asks for it.
  EXPECT_EQ(state().cursors.find(c.peer.id)->find(lane)->count, 2);
  ASSERT_TRUE(state().cursors.find(c.peer.id)->find(lane)->lacks.has_value());
  EXPECT_EQ(state().cursors.find(c.peer.id)->find(lane)->lacks->count, 2);
  b.round();
  EXPECT_EQ(b.peer.engine->highWaterMarks().find(b.peer.engine->lane()), nullptr);

  MailboxHooks hooks;
  hooks.partnerDevices = [&] { return std::set<std::string>{b.peer.id, c.peer.id}; };
  Device author(0, relay.baseUrl(), hooks, {0}, a.peer.store);
  author.peer.knows(c.peer);
  author.round();
  EXPECT_EQ(relay.laneEnvelopes(kSlot, lane).size(), 5u);
  c.round();
  c.round();
  EXPECT_TRUE(c.peer.engine->state() == b.peer.engine->state());
  const auto r = c.peer.engine->state().record("r");
  ASSERT_TRUE(r);
  ASSERT_NE(sync::textOf(*r, sync::SharedField::TITLE), nullptr);
  EXPECT_EQ(*sync::textOf(*r, sync::SharedField::TITLE), "dinner");
  EXPECT_TRUE(c.peer.engine->state().find("s")->isDeleted());
  EXPECT_TRUE(c.peer.engine->askedParts().empty());
  EXPECT_FALSE(state().cursors.find(c.peer.id)->find(lane)->lacks.has_value());
  EXPECT_EQ(b.peer.engine->highWaterMarks().find(b.peer.engine->lane()), nullptr);
}

// A partner whose cursor stays behind where the relay drained our lane (replayed round after round)
// gets our lane whole at doubling intervals, and the intervals hold where the round's object is
// made anew each round (the vault closed and opened again, as the app's syncing does): over 40
// rounds a minute apart, a handful of whole uploads, not 40. A record that does not read counts
// as none.
TEST_F(MailboxTest, OurLaneGoesUpWholeAtDoublingIntervalsThroughReopenedVaults) {
  const std::string lane = a.peer.engine->lane();
  for (int i = 0; i < 5; ++i) a.edit("r" + std::to_string(i), "v");
  a.round();
  b.round();
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "record does not read");
    std::optional<std::string> record = kept ? std::nullopt : std::optional<std::string>("{\"round\": [");
    MailboxHooks hooks;
    hooks.partnerDevices = [&] { return std::set<std::string>{b.peer.id}; };
    hooks.loadWholeUploads = [&] { return record; };
    hooks.keepWholeUploads = [&](const std::string& text) {
      if (kept) record = text;
      return true;
    };
    std::int64_t now = 1'800'000'000'000;
    hooks.now = [&] { return now; };
    int whole = 0;
    for (int round = 0; round < 40; ++round, now += 60'000) {
      relay.drain(kSlot, lane, 5);
      b.client->postCursor(b.peer.id, {{lane, {2, std::string(64, 'e')}}}, {});
      MailboxSync reopened(*a.peer.engine, a.client, a.peer.calendarStore->ledgerFor(lane), a.peer.id, hooks);
      if (reopened.runOnce(std::nullopt).pushed == 5) ++whole;
    }
    if (kept) {
      EXPECT_GE(whole, 2);
      EXPECT_LE(whole, 7);
    } else {
      EXPECT_EQ(whole, 40);
    }
  }
}

// A lane this device cannot check is fetched from what it holds, not from 0 each round.
TEST_F(MailboxTest, UncheckedLaneIsFetchedFromWhatIsHeld) {
  // Envelopes sealed under an epoch below every key this device holds cannot be checked here.
  Device c(2, relay.baseUrl(), {}, {3});
  sync::testing::Peer other(3, sync::testing::epochKeys({0}));
  c.peer.knows(other);
  other.engine->edit("x1", titled("1"));
  other.engine->edit("x2", titled("2"));
  MailboxTransport(*c.client).upload(other.engine->opsSince({}));
  c.round();
  const auto held = c.peer.engine->heldSummaries();
  ASSERT_TRUE(held.find(other.engine->lane()));
  ASSERT_EQ(held.find(other.engine->lane())->count, 2);
  ASSERT_FALSE(c.peer.engine->highWaterMarks().contains(other.engine->lane()));
  other.engine->edit("x3", titled("3"));
  MailboxTransport(*c.client).upload(other.engine->opsSince(LaneMarks{{other.engine->lane(), 2}}));
  relay.clearRequests();
  c.round();
  EXPECT_THAT(requests(), ::testing::Contains("GET /lanes/" + other.engine->lane() + "?since=2"));
}

}  // namespace
}  // namespace vostrelle::sharing::relay

namespace vostrelle::sharing::relay {
namespace {

// A lane holding as many unchecked envelopes as the engine keeps is not fetched again each
// round; the round says why.
TEST(MailboxUnchecked, FullLaneIsNotFetched) {
  TestRelay relay;
  sync::testing::CapturedLog log;
  const std::string lane = "device-" + sync::testing::deviceIdOf(sync::testing::deviceKeys(3));
  auto store = std::make_shared<sync::InMemoryLaneStore>("cal-1");
  std::vector<LaneEnvelope> all;
  for (std::int32_t s = 0; s <= MailboxSync::kUncheckedLimit; ++s) {
    all.push_back(bare(lane, s));
    if (s < MailboxSync::kUncheckedLimit) store->append(all.back());
  }
  Device c(2, relay.baseUrl(), {}, {3}, store);
  c.peer.calendarStore->members.insert_or_assign(lane.substr(7), sync::testing::deviceKeys(3).identity());
  MailboxTransport(*c.client).upload(all);
  relay.clearRequests();
  c.round();
  c.round();
  for (const auto& request : described(relay.requests()))
    EXPECT_THAT(request, ::testing::Not(HasSubstr(lane)));
  EXPECT_THAT(
      log.matching("Mailbox: not fetching " + lane + ": it holds 10000 changes this device cannot check"),
      ::testing::SizeIs(2));
}

}  // namespace
}  // namespace vostrelle::sharing::relay
