// A change is stamped only by its author: a device that gives up another device's op for another
// copy of its lane keeps it and writes nothing of it under a stamp of its own; a restored device's
// change that only the relay's copy of its lane still holds comes back on its own lane, and a
// deletion or a note made again goes on like any other change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {
namespace {

using testing::epochKeys;
using testing::noteBody;
using testing::Peer;
using testing::titled;

const std::string kPlanNote = std::string(record_ids::kNotePrefix) + "e1:plan.md";
const std::string kPeopleNote = std::string(record_ids::kNotePrefix) + "e1:people.md";

// The envelopes of `device`'s own lane.
std::vector<LaneEnvelope> laneOf(const Peer& device) {
  std::vector<LaneEnvelope> out;
  for (const LaneEnvelope& e : device.engine->opsSince({})) {
    if (e.lane() == device.engine->lane()) out.push_back(e);
  }
  return out;
}

// Each device takes in every other device's own lane.
void shareAll(const std::vector<Peer*>& devices) {
  for (Peer* to : devices) {
    for (Peer* from : devices) {
      if (from == to) continue;
      to->knows(*from);
      to->engine->ingest(laneOf(*from));
    }
  }
}

// No two different ops under one stamp, over every op the devices' lanes hold. (What a device
// kept of a lane it gave up may share a stamp with an op its owner placed again under a new one.)
void expectNoStampForTwoOps(const std::vector<Peer*>& devices) {
  std::map<SharedStamp, SyncOp> seen;
  for (Peer* device : devices) {
    for (const LaneEnvelope& e : device->store->all()) {
      const auto opened = device->engine->openOp(e);
      const SyncOp* op = opened.syncOp();
      if (!op) continue;
      const auto [at, fresh] = seen.emplace(op->stamp, *op);
      EXPECT_TRUE(fresh || at->second == *op)
          << "stamp " << op->stamp.counter << "/" << op->stamp.deviceId << " stands for two different ops";
    }
  }
}

std::string titleOf(const Peer& device, const std::string& record) {
  const auto r = device.engine->state().record(record);
  const std::string* title = r ? textOf(*r, SharedField::TITLE) : nullptr;
  return title ? *title : "";
}

// --- a device whose counter floor was raised ---

// Device 1 comes back with nothing of its lane (it had written "x" under counter 1, which device 2
// holds) and raises its counter floor; then device 0's lane is served as another copy, giving up
// device 0's "lunch" under counter 1. Device 1 writes nothing of it: it keeps it, and "lunch"
// still stands under device 0's stamp.
TEST(SyncEngineWriteAgain, AGivenUpChangeOfAnotherDeviceIsKeptNotWrittenAgain) {
  Peer writer(0, epochKeys({0}));
  Peer holder(2, epochKeys({0}));
  {
    Peer lost(1, epochKeys({0}));
    lost.engine->edit("x", titled("lost"));
    holder.knows(lost);
    holder.engine->ingest(laneOf(lost));
  }
  Peer partner(1, epochKeys({0}));
  partner.engine->setClock([] { return 1000; });
  partner.engine->missesOwnHistory({});
  writer.engine->edit("r", titled("lunch"));
  partner.knows(writer);
  partner.engine->ingest(laneOf(writer));
  Peer other(0, epochKeys({0}));
  other.engine->edit("n", titled("the other history"));

  EXPECT_EQ(
      partner.engine->takeLaneCopy(laneOf(other), *other.engine->laneSummaries().find(other.engine->lane())),
      0);
  EXPECT_TRUE(laneOf(partner).empty());
  EXPECT_EQ(partner.store->kept(writer.engine->lane()).size(), 1u);
  EXPECT_EQ(titleOf(partner, "r"), "lunch");
  EXPECT_EQ(partner.engine->state().record("r")->fields().find(SharedField::TITLE)->stamp,
            (SharedStamp{1, writer.id}));
  expectNoStampForTwoOps({&holder, &partner});
}

// --- what a restored device lost, given up by its partners ---

// `restored` (device 2) wrote "c" before its backup and `lost` after; it comes back from the
// backup and writes "back" before its partners hear from it again. It meets the copy of its lane
// the relay holds, the lost part included, and places what it wrote since after it; then every
// device holds every lane.
struct Restore {
  std::vector<std::unique_ptr<Peer>> partners;
  Peer before{2, epochKeys({0})};
  std::unique_ptr<Peer> restored;

  Restore(int partnerCount, const std::function<void(Restore&)>& shared,
          const std::vector<std::function<void(SyncEngine&)>>& lost) {
    for (int i = 0; i < partnerCount; ++i) partners.push_back(std::make_unique<Peer>(i, epochKeys({0})));
    shared(*this);
    before.engine->edit("c", titled("before"));
    everyone({&before});
    auto store = std::make_shared<InMemoryLaneStore>("cal-1");
    for (const LaneEnvelope& e : before.store->all()) store->append(e);
    for (const auto& write : lost) write(*before.engine);
    everyone({&before});
    restored = std::make_unique<Peer>(2, epochKeys({0}), std::nullopt, store);
    for (auto& p : partners) restored->knows(*p);
    restored->engine->rehydrate();
    restored->engine->edit("back", titled("back"));
    restored->engine->takeLaneCopy(laneOf(before),
                                   *before.engine->laneSummaries().find(before.engine->lane()));
    everyone({restored.get()});
  }
  // Every device named and every partner take in one another's lanes.
  void everyone(std::vector<Peer*> more) {
    for (auto& p : partners) more.push_back(p.get());
    shareAll(more);
  }
  std::vector<Peer*> all() {
    std::vector<Peer*> out{restored.get()};
    for (auto& p : partners) out.push_back(p.get());
    return out;
  }
};

struct LostChange {
  const char* name;
  int partners;
  std::vector<std::function<void(SyncEngine&)>> lost;
  std::string gone;   // the note the lost part deleted
  std::string stays;  // the note it made, with its body, or ""
  friend void PrintTo(const LostChange& c, std::ostream* out) { *out << c.name; }
};

class ARestoredDevicesLostChange : public ::testing::TestWithParam<LostChange> {};

// The note the partners had written and edited: its deletion (or rename) by the restored device
// is carried by a lane and holds everywhere; an edit of their own is no deletion written again.
TEST_P(ARestoredDevicesLostChange, IsCarriedByALaneAndHoldsEverywhere) {
  const LostChange& c = GetParam();
  Restore restore(
      c.partners,
      [](Restore& r) {
        for (auto& p : r.partners) p->engine->edit(kPlanNote, noteBody("from " + p->id + "\n"));
        r.everyone({&r.before});
      },
      c.lost);
  for (Peer* device : restore.all()) {
    SCOPED_TRACE(device->id);
    const auto gone = device->engine->state().find(c.gone);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->isDeleted());
    if (!c.stays.empty()) {
      const auto stays = device->engine->state().record(c.stays);
      ASSERT_TRUE(stays);
      EXPECT_FALSE(stays->isDeleted());
      ASSERT_NE(textOf(*stays, SharedField::NOTE_BODY), nullptr);
      EXPECT_EQ(*textOf(*stays, SharedField::NOTE_BODY), "people\n");
    }
    EXPECT_TRUE(device->engine->state() == restore.restored->engine->state());
  }
  expectNoStampForTwoOps(restore.all());
}

const auto kDeletes = [](SyncEngine& e) { e.remove(kPlanNote); };
const auto kRenames = [](SyncEngine& e) {
  e.remove(kPlanNote);
  e.edit(kPeopleNote, noteBody("people\n"));
};

INSTANTIATE_TEST_SUITE_P(
    SyncEngineWriteAgain, ARestoredDevicesLostChange,
    ::testing::Values(LostChange{"ADeletionTwoDevices", 1, {kDeletes}, kPlanNote, ""},
                      LostChange{"ADeletionThreeDevices", 2, {kDeletes}, kPlanNote, ""},
                      LostChange{"ARenameTwoDevices", 1, {kRenames}, kPlanNote, kPeopleNote},
                      LostChange{"ARenameThreeDevices", 2, {kRenames}, kPlanNote, kPeopleNote}),
    [](const auto& param) { return std::string(param.param.name); });

// A note deleted long ago, made again after the backup: its author's lane carries it, and it stays
// with its lines on every device.
TEST(SyncEngineWriteAgain, ANoteMadeAgainAfterTheBackupIsKeptOnEveryDevice) {
  Restore restore(2,
                  [](Restore& r) {
                    r.partners[0]->engine->edit(kPlanNote, noteBody("old\n"));
                    r.everyone({&r.before});
                    r.before.engine->remove(kPlanNote);
                    r.everyone({&r.before});
                  },
                  {[](SyncEngine& e) { e.edit(kPlanNote, noteBody("made again\n")); }});
  for (Peer* device : restore.all()) {
    SCOPED_TRACE(device->id);
    const auto plan = device->engine->state().record(kPlanNote);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->isDeleted());
    ASSERT_NE(textOf(*plan, SharedField::NOTE_BODY), nullptr);
    EXPECT_EQ(*textOf(*plan, SharedField::NOTE_BODY), "made again\n");
    EXPECT_TRUE(device->engine->state() == restore.restored->engine->state());
  }
  expectNoStampForTwoOps(restore.all());
}

}  // namespace
}  // namespace vostrelle::sharing::sync
