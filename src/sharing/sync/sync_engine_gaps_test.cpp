// A device restored behind a lane the relay drained: what it kept counts as the lane's own, the
// point it lacks the lane from is recorded, and a partner that holds the part between writes it
// again until both hold the same state.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharing/sync/engine_test_support.h"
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
    store->setConfirmed(lane(),
                        LaneBase{static_cast<std::int32_t>(backedUp.size()),
                                 owner.engine->headAt(lane(), static_cast<std::int32_t>(backedUp.size()))});
    restored = std::make_unique<Peer>(0, epochKeys({0}), std::nullopt, store);
    restored->engine->rehydrate();
  }
  std::string lane() const { return owner.engine->lane(); }
  LaneSummary relay() const { return *owner.engine->laneSummaries().find(lane()); }
  // What `device` posts as its cursor for the drained lane.
  static LaneSummary pointOf(const Peer& device, const std::string& lane) {
    const auto lacking = device.engine->lackingParts();
    const auto found = lacking.find(lane);
    EXPECT_NE(found, lacking.end());
    return found == lacking.end() ? LaneSummary{} : LaneSummary{found->second.count, found->second.head};
  }
  // The partner answers `device`'s point, and `device` takes in the partner's lane.
  std::int32_t answer(Peer& device) {
    const std::int32_t written = partner.engine->writeAgainFor(device.id, lane(), pointOf(device, lane()));
    device.knows(partner);
    device.engine->ingest(partner.engine->opsSince({}));
    return written;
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

// Both the owner restored and a partner restored as far end with the state of the partner that
// holds the lane whole, each change of the lost part standing as it stands there, deletions and
// the fields a deletion left behind included.
TEST_P(ALaneDrainedBeyondTheBackup, EndsWithThePartnersStateOnEveryDeviceThatLacksIt) {
  Drained drained({writes("r", titled("lunch")), writes("s", locationSetTo("home"))}, GetParam().lost);
  const SyncState whole = drained.partner.engine->state();

  // The owner's lane begins at the relay's count; the partner's copy waits where it ends.
  drained.restored->engine->startOwnLaneAt(drained.relay(), {});
  EXPECT_TRUE(drained.behind.engine->laneWaits(drained.lane(), 2));
  EXPECT_EQ(drained.restored->engine->laneStart(drained.lane()), drained.relay().count);
  for (Peer* device : {drained.restored.get(), &drained.behind}) {
    SCOPED_TRACE(device->id);
    // What it held still counts.
    ASSERT_TRUE(device->engine->state().record("r"));
    EXPECT_EQ(Drained::pointOf(*device, drained.lane()).count, 2);
    drained.answer(*device);
    EXPECT_TRUE(device->engine->state() == drained.partner.engine->state());
  }
  // Each of the partner's records stands as it did, but under stamps written again.
  for (const char* record : {"r", "s"}) {
    const auto before = whole.find(record);
    const auto after = drained.partner.engine->state().find(record);
    ASSERT_EQ(before == nullptr, after == nullptr);
    if (!before) continue;
    EXPECT_EQ(before->isDeleted(), after->isDeleted()) << record;
    EXPECT_EQ(before->get(SharedField::TITLE), after->get(SharedField::TITLE)) << record;
    EXPECT_EQ(before->get(SharedField::LOCATION), after->get(SharedField::LOCATION)) << record;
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

// A request for a lacked part, and an answer to one, hold only as the word of the member that
// signed them, for that very lane and point (and, for an answer, the asker and how far it wrote).
TEST(SyncEngineGaps, ARequestAndItsAnswerAreTheirSignersWordForThatVeryPoint) {
  Peer asker(0, epochKeys({0}));
  Peer partner(1, epochKeys({0}));
  Peer other(2, epochKeys({0}));
  partner.knows(asker);
  partner.knows(other);
  asker.knows(partner);
  const std::string lane = partner.engine->lane();
  const LaneBase at{2, std::string(64, 'a')};
  const Bytes request = asker.engine->signLack(lane, at);
  EXPECT_TRUE(partner.engine->lackIsSigned(asker.id, lane, at, request));
  EXPECT_FALSE(partner.engine->lackIsSigned(asker.id, lane, LaneBase{3, at.head}, request));
  EXPECT_FALSE(partner.engine->lackIsSigned(asker.id, lane, LaneBase{2, std::string(64, 'b')}, request));
  EXPECT_FALSE(partner.engine->lackIsSigned(asker.id, other.engine->lane(), at, request));
  EXPECT_FALSE(partner.engine->lackIsSigned(other.id, lane, at, request));
  EXPECT_FALSE(
      partner.engine->lackIsSigned(other.id, lane, at, other.engine->signLack(lane, LaneBase{1, at.head})));
  EXPECT_FALSE(other.engine->lackIsSigned(asker.id, lane, at, request));  // not a member it knows
  EXPECT_FALSE(asker.engine->lackIsSigned(asker.id, lane, at, request));  // nor our own

  const Bytes answer = partner.engine->signAnswer(asker.id, lane, at, 7);
  EXPECT_TRUE(asker.engine->answerIsSigned(partner.id, lane, at, 7, answer));
  EXPECT_FALSE(asker.engine->answerIsSigned(partner.id, lane, at, 8, answer));
  EXPECT_FALSE(asker.engine->answerIsSigned(partner.id, lane, LaneBase{1, at.head}, 7, answer));
  EXPECT_FALSE(asker.engine->answerIsSigned(partner.id, lane, at, 7, request));
  EXPECT_FALSE(partner.engine->answerIsSigned(partner.id, lane, at, 7, answer));
}

// A point is answered once, across a restart too; a change that no longer stands (replaced
// since) is not written again; a later point is answered again.
TEST(SyncEngineGaps, APointIsAnsweredOnceAndOnlyWhatStillStandsGoesOnAgain) {
  Drained drained({writes("r", titled("lunch"))},
                  {writes("r", titled("brunch")), writes("r", titled("dinner"))});
  drained.behind.engine->laneWaits(drained.lane(), 2);
  EXPECT_EQ(drained.answer(drained.behind), 1);
  EXPECT_EQ(drained.answer(drained.behind), 0);
  Peer restarted(1, epochKeys({0}), std::nullopt, drained.partner.store);
  restarted.engine->rehydrate();
  EXPECT_EQ(restarted.engine->writeAgainFor(drained.behind.id, drained.lane(),
                                            Drained::pointOf(drained.behind, drained.lane())),
            0);
  drained.owner.engine->edit("r", locationSetTo("pier"));
  restarted.knows(drained.owner);
  restarted.engine->ingest(drained.owner.store->all());
  EXPECT_EQ(restarted.engine->writeAgainFor(drained.behind.id, drained.lane(), LaneSummary{0, ""}), 1);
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

}  // namespace
}  // namespace vostrelle::sharing::sync
