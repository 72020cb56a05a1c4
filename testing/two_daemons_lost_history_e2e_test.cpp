// A change that only the lost part of a device's history held: the device comes back from a
// backup taken before it, the relay restarts with nothing, and the restored device uploads its
// new history first. Its partner, which took the change in, carries it on: in the end both
// devices hold it, the same state and the same notes.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

using sharing::sync::SharedStamp;
using sharing::sync::SyncOp;
using sharing::sync::SyncState;

// What A does after its backup, and loses with it.
enum class Lost {
  NoteDeleted,    // deletes plan.md
  NoteRenamed,    // renames plan.md to menu.md
  EventDeleted,   // deletes the event "Party" in its application
  NoteMadeAgain,  // writes plan.md again, which it had deleted before the backup
};

struct LostChange {
  std::string name;
  Lost lost;
  std::map<std::string, std::string> notes;  // the notes of "Team lunch" in the end
  // The notes folder comes back with the vault. Without it, A's folder still tells the change,
  // which A's notes pass then makes again.
  bool notesFolderToo = true;
  // B edits plan.md before A's backup: an op of B's own on the note, stamped just below A's change.
  bool partnerEdits = false;
  friend void PrintTo(const LostChange& c, std::ostream* out) { *out << c.name; }
};

// Each device's vault as its engine reads it, the daemons stopped meanwhile: its state, the same
// on every device and the fold of the ops its lanes hold; and no stamp stands for two different
// ops on any lane.
std::vector<SharedVaults::Held> expectOneState(const std::vector<Device*>& devices,
                                               const SharedVaults& vaults) {
  for (Device* device : devices) device->stop();
  std::vector<SharedVaults::Held> held;
  for (std::size_t device = 0; device < devices.size(); ++device) held.push_back(vaults.held(device));
  for (Device* device : devices) device->start();
  std::map<SharedStamp, SyncOp> byStamp;
  for (std::size_t device = 0; device < held.size(); ++device) {
    SCOPED_TRACE(std::string(1, static_cast<char>('A' + device)));
    EXPECT_TRUE(SyncState::empty().applyAll(held[device].ops) == held[device].state);
    EXPECT_TRUE(held[device].state == held.front().state);
    for (const SyncOp& op : held[device].ops) {
      const auto [at, fresh] = byStamp.emplace(op.stamp, op);
      EXPECT_TRUE(fresh || at->second == op) << op.recordId << " and " << at->second.recordId << " under "
                                             << op.stamp.counter << "/" << op.stamp.deviceId;
    }
  }
  return held;
}

class LostHistory : public TwoDaemons, public ::testing::WithParamInterface<LostChange> {};

TEST_P(LostHistory, ThePartnerCarriesItOn) {
  const LostChange& c = GetParam();
  a->stop();
  vaults->putEvent(0, "event-2", "Party", "2026-12-20");
  a->start();
  writeFile(a->event() / "plan.md", "Soup\n");
  ASSERT_TRUE(settle());
  if (c.partnerEdits) {
    writeFile(b->event() / "plan.md", "Soup\nfrom b\n");
    ASSERT_TRUE(settle());
  }
  if (c.lost == Lost::NoteMadeAgain) {
    fs::remove(a->event() / "plan.md");
    ASSERT_TRUE(agree());
  }
  // The backup is taken once A knows that B holds plan.md: a deletion of it arriving later is
  // then no edit made without it.
  b->sync();
  a->sync();
  copyA();
  switch (c.lost) {
    case Lost::NoteMadeAgain:
      writeFile(a->event() / "plan.md", "made again\n");
      break;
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

  // A comes back from its backup and writes a note before its daemon runs again; the
  // relay has lost everything, and A's first run uploads its new history.
  a->stop();
  restoreA(c.notesFolderToo, FolderBack::InPlace);
  relay.restart();
  writeFile(a->event() / "after.md", "after the restore\n");
  a->start();
  a->sync();
  b->sync();

  ASSERT_TRUE(agree()) << a->everyOutput() << "\n----\n" << b->everyOutput();
  EXPECT_EQ(a->notes(), c.notes);
  const auto held = expectOneState({a.get(), b.get()}, *vaults);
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
    ::testing::Values(
        LostChange{"NoteDeleted", Lost::NoteDeleted, {{"after.md", "after the restore\n"}}},
        LostChange{
            "NoteRenamed", Lost::NoteRenamed, {{"after.md", "after the restore\n"}, {"menu.md", "Soup\n"}}},
        LostChange{
            "EventDeleted", Lost::EventDeleted, {{"after.md", "after the restore\n"}, {"plan.md", "Soup\n"}}},
        LostChange{"VaultOnlyNoteDeleted", Lost::NoteDeleted, {{"after.md", "after the restore\n"}}, false},
        LostChange{"VaultOnlyNoteRenamed",
                   Lost::NoteRenamed,
                   {{"after.md", "after the restore\n"}, {"menu.md", "Soup\n"}},
                   false},
        LostChange{"NoteThePartnerEditedDeleted",
                   Lost::NoteDeleted,
                   {{"after.md", "after the restore\n"}},
                   true,
                   true},
        LostChange{"NoteThePartnerEditedRenamed",
                   Lost::NoteRenamed,
                   {{"after.md", "after the restore\n"}, {"menu.md", "Soup\nfrom b\n"}},
                   true,
                   true},
        LostChange{"NoteMadeAgainAfterTheBackup",
                   Lost::NoteMadeAgain,
                   {{"after.md", "after the restore\n"}, {"plan.md", "made again\n"}}}),
    [](const auto& param) { return param.param.name; });

// A comes back from a backup that holds less of B's lane than the relay drained: the relay cannot
// serve the rest any more, A's copy of the lane waits where it ends (one WARNING names it), and B,
// which still holds its lane whole, sends it up whole again when A's cursor tells that A stops
// short of the drain. A then holds every op, the same state as B, and no lane waits.
TEST_F(TwoDaemons, RestoredBehindADrainedPartnerLaneCatchesUp) {
  writeFile(a->event() / "plan.md", "Soup\n");
  ASSERT_TRUE(settle());
  copyA();
  writeFile(b->event() / "guests.md", "from b\n");
  fs::rename(b->event() / "plan.md", b->event() / "menu.md");
  ASSERT_TRUE(settle());
  a->sync();
  b->sync();
  const std::string laneOfB = "device-" + vaults->devices()[1].deviceId;
  relay.admin("drain?lane=" + laneOfB + "&count=" + std::to_string(relay.laneCounts().at(laneOfB)));

  a->stop();
  restoreA(true, FolderBack::InPlace);
  a->start();
  const std::map<std::string, std::string> settled{{"guests.md", "from b\n"}, {"menu.md", "Soup\n"}};
  bool same = false;
  for (int round = 0; round < 6 && !same; ++round) {
    a->sync();
    b->sync();
    same = a->notes() == settled && b->notes() == settled;
  }
  ASSERT_TRUE(same) << a->everyOutput() << "\n----\n" << b->everyOutput();
  // Until B sent its lane again, A's copy of it waited where it ended: one WARNING told it.
  const std::string output = a->everyOutput();
  const std::string waited = "Mailbox: the relay states " + laneOfB + " runs to seq";
  const auto told = output.find(waited);
  EXPECT_NE(told, std::string::npos) << output;
  EXPECT_EQ(output.find(waited, told + 1), std::string::npos) << output;
  EXPECT_TRUE(a->status().lanesWaiting.empty());
  expectOneState({a.get(), b.get()}, *vaults);
  if (HasFailure()) ADD_FAILURE() << a->everyOutput() << "\n----\n" << b->everyOutput();
}

// What the relay holds when the devices come back from their backups.
enum class RelayLeft {
  Nothing,  // it lost everything
  Drained,  // every lane drained to what all partners confirmed
};

// Three devices, each of which comes back from a backup of its own taken at another time, in
// every order, and writes a note before its daemon runs again. After its backup, each deleted or
// renamed a note (and the last wrote one): what each device lost, its partners carry on. The three
// end with the same notes and the same state, and stay so after restarts.
class ThreeRestored : public ::testing::TestWithParam<std::tuple<RelayLeft, std::string>> {};

TEST_P(ThreeRestored, ConvergeAndStaySo) {
  test::useSessionBus(test::unreachableSessionBus());
  ScratchDirectory dir;
  RelayProcess relay{TEST_RELAY_PROGRAM};
  const SharedVaults vaults =
      SharedVaults::create({dir / "vault-a", dir / "vault-b", dir / "vault-c"}, relay.baseUrl());
  vaults.putEvent(0, "event-1", "Team lunch", "2026-12-14");
  Device a(dir, "a", vaults.devices()[0]), b(dir, "b", vaults.devices()[1]), c(dir, "c", vaults.devices()[2]);
  const std::vector<Device*> all{&a, &b, &c};
  for (Device* d : all) d->start();
  // Rounds until the three hold the same notes, then one more, so that each knows its partners
  // hold what it wrote.
  auto agree = [&] {
    for (int round = 0; round < 10; ++round) {
      for (Device* d : all) d->sync();
      bool same = true;
      for (Device* d : all) same = same && d->notes() == a.notes();
      if (!same) continue;
      for (Device* d : all) d->sync();
      return true;
    }
    return false;
  };
  auto outputs = [&] {
    std::string out;
    for (Device* d : all) out += d->everyOutput() + "\n----\n";
    return out;
  };
  // A daemon that does not come up ends the test by an exception: what every daemon wrote is
  // told then too.
  struct TellOnThrow {
    const std::function<std::string()> tell;
    ~TellOnThrow() {
      if (std::uncaught_exceptions() > 0) std::cerr << tell();
    }
  } tellOnThrow{outputs};
  auto copyOf = [&](std::size_t device, const std::string& what) {
    return dir / (what + "-copy-" + std::to_string(device));
  };
  auto backUp = [&](std::size_t device) {
    all[device]->stop();
    fs::copy(vaults.devices()[device].directory, copyOf(device, "vault"), fs::copy_options::recursive);
    fs::copy(all[device]->notesFolder(), copyOf(device, "notes"), fs::copy_options::recursive);
    all[device]->start();
  };
  auto restore = [&](std::size_t device) {
    all[device]->stop();
    fs::remove_all(vaults.devices()[device].directory);
    fs::copy(copyOf(device, "vault"), vaults.devices()[device].directory, fs::copy_options::recursive);
    fs::remove_all(all[device]->notesFolder());
    fs::copy(copyOf(device, "notes"), all[device]->notesFolder(), fs::copy_options::recursive);
    // Written before its daemon runs again: its new history parts from the lost one.
    writeFile(all[device]->event() / ("back-" + std::to_string(device) + ".md"), "back\n");
    all[device]->start();
  };

  for (Device* d : all) d->sync();
  writeFile(a.event() / "plan.md", "Soup\n");
  writeFile(b.event() / "guests.md", "from b\n");
  writeFile(c.event() / "menu.md", "from c\n");
  ASSERT_TRUE(agree());
  backUp(0);
  fs::remove(a.event() / "plan.md");
  ASSERT_TRUE(agree());
  backUp(1);
  fs::rename(b.event() / "guests.md", b.event() / "people.md");
  ASSERT_TRUE(agree());
  backUp(2);
  fs::remove(c.event() / "menu.md");
  writeFile(c.event() / "drinks.md", "from c\n");
  ASSERT_TRUE(agree());
  std::map<std::string, std::string> settled{{"drinks.md", "from c\n"}, {"people.md", "from b\n"}};
  ASSERT_EQ(a.notes(), settled);
  for (const char* back : {"back-0.md", "back-1.md", "back-2.md"}) settled[back] = "back\n";
  const auto [left, order] = GetParam();
  if (left == RelayLeft::Nothing) {
    relay.restart();
  } else {
    // agree() ended with a round in which every partner reported holding every lane whole.
    for (const auto& [lane, count] : relay.laneCounts()) {
      relay.admin("drain?lane=" + lane + "&count=" + std::to_string(count));
    }
  }

  // Each restored device runs first; then the others, so that one not restored yet shares what
  // it holds before it is (else the last device's edits after its backup could be on no device
  // any more).
  for (const char who : order) {
    const auto device = static_cast<std::size_t>(who - 'A');
    restore(device);
    all[device]->sync();
    for (Device* d : all) {
      if (d != all[device]) d->sync();
    }
  }
  ASSERT_TRUE(agree()) << outputs();
  for (Device* d : all) EXPECT_EQ(d->notes(), settled);
  expectOneState(all, vaults);
  if (HasFailure()) ADD_FAILURE() << outputs();

  for (Device* d : all) d->stop();
  for (Device* d : all) d->start();
  ASSERT_TRUE(agree());
  for (Device* d : all) EXPECT_EQ(d->notes(), settled);
  for (Device* d : all) d->stop();
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, ThreeRestored,
                         ::testing::Combine(::testing::Values(RelayLeft::Nothing, RelayLeft::Drained),
                                            ::testing::Values("ABC", "ACB", "BAC", "BCA", "CAB", "CBA")),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param) == RelayLeft::Nothing ? "Emptied"
                                                                                             : "Drained") +
                                  std::get<1>(param.param);
                         });

}  // namespace
}  // namespace vostrelle::testing
