// A change that only the lost part of a device's history held: the device comes back from a
// backup taken before it, the relay restarts with nothing, and the restored device uploads its
// new history first. Its partner, which took the change in, carries it on: in the end both
// devices hold it, the same state and the same notes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

using sharing::sync::SharedStamp;
using sharing::sync::SyncOp;
using sharing::sync::SyncState;

// What A does after its backup, and loses with it.
enum class Lost {
  NoteDeleted,   // deletes plan.md
  NoteRenamed,   // renames plan.md to menu.md
  EventDeleted,  // deletes the event "Party" in its application
};

struct LostChange {
  std::string name;
  Lost lost;
  std::map<std::string, std::string> notes;  // the notes of "Team lunch" in the end
  friend void PrintTo(const LostChange& c, std::ostream* out) { *out << c.name; }
};

class LostHistory : public TwoDaemons, public ::testing::WithParamInterface<LostChange> {
 protected:
  // Each device's vault as its engine reads it, the daemons stopped meanwhile: every op of its
  // lanes, and its state, which is their fold and the same on both; and no stamp stands for two
  // different ops on any lane.
  std::vector<SharedVaults::Held> expectOneState() {
    a->stop();
    b->stop();
    std::vector<SharedVaults::Held> held{vaults->held(0), vaults->held(1)};
    a->start();
    b->start();
    std::map<SharedStamp, SyncOp> byStamp;
    for (std::size_t device = 0; device < held.size(); ++device) {
      SCOPED_TRACE(device == 0 ? "A" : "B");
      EXPECT_TRUE(SyncState::empty().applyAll(held[device].ops) == held[device].state);
      for (const SyncOp& op : held[device].ops) {
        const auto [at, fresh] = byStamp.emplace(op.stamp, op);
        EXPECT_TRUE(fresh || at->second == op) << op.recordId << " and " << at->second.recordId << " under "
                                               << op.stamp.counter << "/" << op.stamp.deviceId;
      }
    }
    EXPECT_TRUE(held[0].state == held[1].state);
    return held;
  }
};

TEST_P(LostHistory, ThePartnerCarriesItOn) {
  const LostChange& c = GetParam();
  a->stop();
  vaults->putEvent(0, "event-2", "Party", "2026-12-20");
  a->start();
  writeFile(a->event() / "plan.md", "Soup\n");
  ASSERT_TRUE(settle());
  // The backup is taken once A knows that B holds plan.md: a deletion of it arriving later is
  // then no edit made without it.
  b->sync();
  a->sync();
  copyA();
  switch (c.lost) {
    case Lost::NoteDeleted:
      fs::remove(a->event() / "plan.md");
      break;
    case Lost::NoteRenamed:
      fs::rename(a->event() / "plan.md", a->event() / "menu.md");
      break;
    case Lost::EventDeleted:
      a->stop();
      vaults->removeRecord(0, "event-2");
      a->start();
      break;
  }
  a->sync();
  b->sync();
  if (c.lost != Lost::EventDeleted) {
    ASSERT_EQ(b->notes(), a->notes());
  }

  // A comes back from its backup, whole, and writes a note before its daemon runs again; the
  // relay has lost everything, and A's first run uploads its new history.
  a->stop();
  restoreA(true, FolderBack::InPlace);
  relay.restart();
  writeFile(a->event() / "after.md", "after the restore\n");
  a->start();
  a->sync();
  b->sync();

  auto agree = [&] {
    for (int round = 0; round < 10; ++round) {
      a->sync();
      b->sync();
      if (a->notes() == b->notes()) return true;
    }
    return false;
  };
  ASSERT_TRUE(agree()) << a->everyOutput() << "\n----\n" << b->everyOutput();
  EXPECT_EQ(a->notes(), c.notes);
  const auto held = expectOneState();
  if (c.lost == Lost::EventDeleted) {
    EXPECT_EQ(held[0].state.record("event-2"), nullptr);
  }
  if (HasFailure()) ADD_FAILURE() << a->everyOutput() << "\n----\n" << b->everyOutput();

  // Restarted, the two stay so.
  ASSERT_TRUE(agree());
  EXPECT_EQ(a->notes(), c.notes);
  EXPECT_EQ(b->notes(), c.notes);
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, LostHistory,
    ::testing::Values(LostChange{"NoteDeleted", Lost::NoteDeleted, {{"after.md", "after the restore\n"}}},
                      LostChange{"NoteRenamed",
                                 Lost::NoteRenamed,
                                 {{"after.md", "after the restore\n"}, {"menu.md", "Soup\n"}}},
                      LostChange{"EventDeleted",
                                 Lost::EventDeleted,
                                 {{"after.md", "after the restore\n"}, {"plan.md", "Soup\n"}}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vostrelle::testing
