// A device restored behind a lane the relay drained: what it kept counts as the lane's own, the
// point it lacks the lane from is recorded, it asks for the lane from where it ends, and only the
// envelopes its author signed bring it the rest.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/lane_chain.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {
namespace {

using testing::epochKeys;
using testing::Peer;
using testing::titled;

FieldChanges locationSetTo(const std::string& location) {
  FieldChanges changes;
  changes.put(SharedField::LOCATION, SharedValue(SharedValue::Text{location}));
  return changes;
}

// Device 0 writes `before` and then `lost`; partner 1 holds its lane whole, and the relay drained
// it. Device 0 comes back from a backup taken between the two, and so does device 2, which holds
// device 0's lane only as far.
struct Drained {
  Peer owner{0, epochKeys({0})};
  Peer partner{1, epochKeys({0})};
  std::unique_ptr<Peer> restored;
  Peer behind{2, epochKeys({0})};

  Drained(const std::vector<std::function<void(SyncEngine&)>>& before,
          const std::vector<std::function<void(SyncEngine&)>>& lost) {
    for (const auto& write : before) write(*owner.engine);
    const auto backedUp = owner.store->all();
    for (const auto& write : lost) write(*owner.engine);
    for (Peer* p : {&partner, &behind}) p->knows(owner);
    partner.engine->ingest(owner.store->all());
    behind.engine->ingest(backedUp);
    auto store = std::make_shared<InMemoryLaneStore>("cal-1");
    for (const LaneEnvelope& e : backedUp) store->append(e);
    restored = std::make_unique<Peer>(0, epochKeys({0}), std::nullopt, store);
    restored->engine->rehydrate();
  }
  std::string lane() const { return owner.engine->lane(); }
  LaneSummary relay() const { return *owner.engine->laneSummaries().find(lane()); }
  // The point `device` records that it lacks the drained lane from, as its store holds it.
  static LaneSummary pointOf(const Peer& device, const std::string& lane) {
    const auto lacking = device.store->lacking();
    const auto found = lacking.find(lane);
    EXPECT_NE(found, lacking.end());
    return found == lacking.end() ? LaneSummary{} : LaneSummary{found->second.count, found->second.head};
  }
  // The owner, which holds its lane whole, sends it again, and `device` takes it in.
  void resend(Peer& device) {
    device.engine->ingest(owner.store->all());
    device.engine->laneGoesOn(lane());
  }
};

auto writes(const std::string& record, const FieldChanges& changes) {
  return [=](SyncEngine& engine) { engine.edit(record, changes); };
}
auto deletes(const std::string& record) {
  return [=](SyncEngine& engine) { engine.remove(record); };
}

struct LostPart {
  const char* name;
  std::vector<std::function<void(SyncEngine&)>> lost;
  friend void PrintTo(const LostPart& c, std::ostream* out) { *out << c.name; }
};

class ALaneDrainedBeyondTheBackup : public ::testing::TestWithParam<LostPart> {};

// A partner restored as far asks for the lane from where it ends and, once the owner sends its
// lane again, holds the state of the partner that holds the lane whole, each change of the lost
// part standing as it stands there, deletions and the fields a deletion left behind included. No
// device writes another's change on its own lane. The owner restored holds what it held.
TEST_P(ALaneDrainedBeyondTheBackup, EndsWithThePartnersStateOnceItsAuthorSendsItAgain) {
  Drained drained({writes("r", titled("lunch")), writes("s", locationSetTo("home"))}, GetParam().lost);

  // The owner's lane begins at the relay's count; the partner's copy waits where it ends.
  drained.restored->engine->startOwnLaneAt(drained.relay(), {});
  EXPECT_TRUE(drained.behind.engine->laneWaits(drained.lane(), 2));
  EXPECT_EQ(drained.restored->engine->laneStart(drained.lane()), drained.relay().count);
  for (Peer* device : {drained.restored.get(), &drained.behind}) {
    SCOPED_TRACE(device->id);
    ASSERT_TRUE(device->engine->state().record("r"));
  }
  EXPECT_EQ(Drained::pointOf(drained.behind, drained.lane()).count, 2);
  EXPECT_EQ(drained.behind.engine->askedParts(),
            (std::map<std::string, LaneBase>{
                {drained.lane(), LaneBase{2, drained.owner.engine->headAt(drained.lane(), 2)}}}));
  drained.resend(drained.behind);
  EXPECT_TRUE(drained.behind.engine->askedParts().empty());
  EXPECT_TRUE(drained.behind.engine->state() == drained.partner.engine->state());
  for (const Peer* device : {&drained.behind, &drained.partner}) {
    EXPECT_FALSE(device->store->highWaterMarks().find(device->engine->lane())) << device->id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncEngineGaps, ALaneDrainedBeyondTheBackup,
    ::testing::Values(LostPart{"ATitleChanged", {writes("r", titled("brunch"))}},
                      LostPart{"ADeletion", {deletes("r")}},
                      LostPart{"ARecordMadeAndDeleted", {writes("t", titled("tea")), deletes("t")}},
                      LostPart{"AFieldSetAfterADeletion", {deletes("r"), writes("r", locationSetTo("park"))}},
                      LostPart{"AFieldChangedTwice",
                               {writes("s", locationSetTo("park")), writes("s", locationSetTo("pier"))}}),
    [](const auto& param) { return std::string(param.param.name); });

// A request names the point the device holds a waiting lane to, nothing held included (count 0),
// is asked afresh at every new wait, and is retired once the lane goes on. The own lane is never
// asked for: only its author, this device, could send it.
TEST(SyncEngineGaps, ARequestIsAskedFromWhatIsHeldAtEveryWaitAndRetiredWhenTheLaneGoesOn) {
  Peer author(0, epochKeys({0}));
  Peer device(1, epochKeys({0}));
  device.knows(author);
  const std::string lane = author.engine->lane();
  EXPECT_TRUE(device.engine->laneWaits(lane, 0));
  EXPECT_EQ(device.engine->askedParts(), (std::map<std::string, LaneBase>{{lane, LaneBase{0, ""}}}));
  EXPECT_FALSE(device.engine->laneWaits(lane, 0));
  for (int i = 0; i < 3; ++i) author.engine->edit("r", titled("t" + std::to_string(i)));
  device.engine->ingest(author.store->all());
  device.engine->laneGoesOn(lane);
  EXPECT_TRUE(device.engine->askedParts().empty());
  // A second wait is asked for again, from where the lane now ends.
  EXPECT_TRUE(device.engine->laneWaits(lane, 3));
  EXPECT_EQ(device.engine->askedParts(),
            (std::map<std::string, LaneBase>{{lane, LaneBase{3, author.engine->headAt(lane, 3)}}}));
  device.engine->laneWaits(device.engine->lane(), 0);
  EXPECT_EQ(device.engine->askedParts().size(), 1u);
}

// Partners carry back a device's lane as they hold it (the relay's copy, the later history), and
// also the envelopes of an earlier history of it they keep, under the same seqs. The device takes
// in the run whose chain ends at the head of the relay's copy, whichever it was carried after,
// also where its lane began at a base the relay stated falsely: what it wrote there goes on after.
TEST(SyncEngineGaps, OurLaneComesBackAsTheCarriedRunThatChainsToTheRelaysEnd) {
  Peer earlier(0, epochKeys({0}));
  writes("r", titled("lunch"))(*earlier.engine);
  writes("s", locationSetTo("home"))(*earlier.engine);
  Peer later(0, epochKeys({0}));
  writes("r", titled("brunch"))(*later.engine);
  writes("t", titled("tea"))(*later.engine);
  const std::string lane = later.engine->lane();
  const LaneSummary relay = *later.engine->laneSummaries().find(lane);
  std::vector<LaneEnvelope> carried = earlier.store->all();
  for (const LaneEnvelope& e : later.store->all()) carried.push_back(e);

  // A run that reaches the stated head but holds envelopes we never sealed is none of ours.
  Peer other(1, epochKeys({0}));
  std::vector<LaneEnvelope> forged;
  Bytes forgedHead;
  for (std::int32_t seq = 0; seq < relay.count; ++seq) {
    const Bytes op = SyncOp{"r", SharedStamp{seq + 1, other.id}, titled("forged"), false}.serialise();
    forged.push_back(testing::sealedEnvelope("cal-1", lane, seq, 0, testing::keyOf(0), op));
    forgedHead = chainStep(kiv::provider(), std::move(forgedHead), forged.back().serialise());
  }

  struct Case {
    const char* name;
    bool falseBase;  // the lane began at the relay's word of a count and head no copy holds
    bool ours;       // the run carried is of envelopes we sealed
  };
  for (const Case c : {Case{"HoldingNothing", false, true}, Case{"AtAFalseBase", true, true},
                       Case{"AtAFalseBaseAForgedRun", true, false}}) {
    SCOPED_TRACE(c.name);
    Peer restored(0, epochKeys({0}));
    if (c.falseBase) {
      models::StateCheckpoint checkpoint;
      checkpoint.lanes.put(lane, models::CheckpointLane{relay.count, std::string(64, 'a')});
      restored.engine->seed(checkpoint);
      writes("u", titled("since"))(*restored.engine);
    }
    const LaneSummary end = c.ours ? relay : LaneSummary{relay.count, toHex(forgedHead)};
    EXPECT_EQ(restored.engine->takeOwnCopy(c.ours ? carried : forged, end), c.ours ? relay.count : 0);
    EXPECT_EQ(restored.engine->laneStart(lane), c.ours ? 0 : relay.count);
    EXPECT_EQ(restored.engine->passesThrough(lane, end), c.ours);
    const SyncState state = restored.engine->state();
    const auto r = state.record("r");
    EXPECT_EQ(r && *textOf(*r, SharedField::TITLE) == "brunch", c.ours);
    EXPECT_EQ(state.record("t") != nullptr, c.ours);
    EXPECT_EQ(state.record("u") != nullptr, c.falseBase);
    const LaneMarks marks = restored.engine->highWaterMarks();
    const std::int32_t* next = marks.find(lane);
    EXPECT_EQ(next ? *next : 0, relay.count + (c.falseBase ? 1 : 0));
  }
}

// What a lane kept where it began again at the relay's count, or held where it waits, stays the
// lane's own after a restart, a note's body of our own included: the notes pass finds the note
// as it was, not as a note never shared.
TEST(SyncEngineGaps, WhatALaneStartedAtTheRelayKeptCountsAfterARestart) {
  const std::string note = std::string(record_ids::kNotePrefix) + "plan";
  FieldChanges body;
  body.put(SharedField::NOTE_BODY, SharedValue(SharedValue::Text{"Soup\n"}));
  Drained drained({writes(note, body), writes("r", titled("lunch")), deletes("r")},
                  {writes("s", titled("x"))});
  drained.restored->engine->startOwnLaneAt(drained.relay(), {});
  drained.behind.engine->laneWaits(drained.lane(), 2);
  for (Peer* device : {drained.restored.get(), &drained.behind}) {
    SCOPED_TRACE(device->id);
    const SyncState held = device->engine->state();
    ASSERT_TRUE(held.record(note));
    ASSERT_NE(textOf(*held.record(note), SharedField::NOTE_BODY), nullptr);
    Peer restarted(device == &drained.behind ? 2 : 0, epochKeys({0}), std::nullopt, device->store);
    restarted.knows(drained.owner);
    restarted.engine->rehydrate();
    EXPECT_TRUE(restarted.engine->state() == held);
  }
}

// A device that holds nothing of a lane it waits for keeps what partners carry of it: the ops of
// another copy of the lane (its author's, written after a restore that lost what it wrote before).
// They count in its state at once, as ahead of the lane; once the lane comes and holds other
// envelopes at their positions they are given up like any other copy's, as on a partner that held
// the lane all along: a deletion that no longer counts leaves no tombstone on either.
TEST(SyncEngineGaps, WhatAWaitingLaneKeptCountsAsItsAuthorsOnlyUntilTheLaneHoldsItsPositions) {
  Peer author(0, epochKeys({0}));
  Peer forked(0, epochKeys({0}));  // the author's vault restored from before its first op
  Peer writer(1, epochKeys({0}));
  Peer waiting(2, epochKeys({0}));
  Peer holding(3, epochKeys({0}));
  for (Peer* p : {&writer, &waiting, &holding}) p->knows(author);
  for (Peer* p : {&forked, &waiting, &holding}) p->knows(writer);
  const auto laneOf = [](const Peer& peer) {
    std::vector<LaneEnvelope> own = peer.store->all();
    std::erase_if(own, [&](const LaneEnvelope& e) { return e.lane() != peer.engine->lane(); });
    return own;
  };
  author.engine->edit("a", titled("one"));
  author.engine->edit("b", titled("two"));
  writer.engine->ingest(laneOf(author));
  for (int i = 0; i < 3; ++i) writer.engine->edit("z", titled("z" + std::to_string(i)));
  // The fork's ops lie at the lane's positions under other stamps, below the writer's title of q.
  forked.engine->ingest(laneOf(writer));
  forked.engine->edit("f", titled("fork"));
  forked.engine->remove("q");
  for (int i = 0; i < 2; ++i) writer.engine->edit("z", titled("y" + std::to_string(i)));
  writer.engine->edit("q", titled("later"));

  EXPECT_TRUE(waiting.engine->laneWaits(author.engine->lane(), 0));
  waiting.engine->ingest(laneOf(writer));
  EXPECT_EQ(waiting.engine->takeCarried(laneOf(forked)), 2);
  ASSERT_TRUE(waiting.engine->state().record("f"));

  holding.engine->ingest(laneOf(author));
  holding.engine->ingest(laneOf(writer));
  EXPECT_EQ(holding.engine->takeCarried(laneOf(forked)), 2);
  waiting.engine->ingest(laneOf(author));
  waiting.engine->laneGoesOn(author.engine->lane());
  const SyncState held = holding.engine->state();
  ASSERT_TRUE(held.record("f") && held.record("q"));
  EXPECT_FALSE(held.find("q")->deletedAt());
  EXPECT_TRUE(waiting.engine->state() == held);
  Peer restarted(2, epochKeys({0}), std::nullopt, waiting.store);
  restarted.knows(author);
  restarted.knows(writer);
  restarted.engine->rehydrate();
  EXPECT_TRUE(restarted.engine->state() == held);
}

// A device waiting for partners to carry back what it lacks of its own lane waits at most one wait
// from when it began, whether the daemon starts again meanwhile or not; a wait begun long after an
// earlier one runs whole again.
TEST(SyncEngineGaps, TheWaitForOurLaneEndsOneWaitAfterItBeganThroughRestarts) {
  const std::int64_t wait = SyncEngine::kOwnLaneWaitMillis;
  Drained drained({writes("r", titled("lunch"))}, {writes("s", titled("x"))});
  const std::int64_t began = std::int64_t{1'800'000'000'000};
  const auto waitsAt = [&](std::int64_t now, bool restart) {
    std::unique_ptr<Peer> device;
    if (restart) {
      device = std::make_unique<Peer>(0, epochKeys({0}), std::nullopt, drained.restored->store);
      device->engine->rehydrate();
    }
    SyncEngine& engine = device ? *device->engine : *drained.restored->engine;
    engine.setClock([now] { return now; });
    return engine.ownLaneWaits();
  };
  EXPECT_TRUE(waitsAt(began, false));
  EXPECT_GE(drained.restored->store->counterFloor(drained.lane()), began);
  EXPECT_TRUE(waitsAt(began + wait / 2, true));
  EXPECT_TRUE(waitsAt(began + wait - 1, true));
  EXPECT_FALSE(waitsAt(began + wait, true));
  EXPECT_FALSE(waitsAt(began + wait, false));
  drained.restored->engine->ownLaneGoesOn();
  EXPECT_TRUE(waitsAt(began + 3 * wait, false));
  EXPECT_TRUE(waitsAt(began + 4 * wait - 1, true));
  EXPECT_FALSE(waitsAt(began + 4 * wait, true));
}

}  // namespace
}  // namespace vostrelle::sharing::sync
