// A device that comes back from a copy of its vault taken before some of its own ops, which its
// partner holds and the relay may have drained: what it writes after the restore reaches its
// partner, under stamps no op of its lost past used, also across a restart of its daemon, and
// whatever mark of its partner's the desktop application stored from the lost copy of its lane.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sharing/sync/sync_op.h"
#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

using sharing::sync::SharedStamp;
using sharing::sync::SyncOp;

// What the device did in the part of its past it loses.
enum class LostPart {
  Nothing,    // nothing: the copy holds all it wrote
  Renames,    // the desktop application renamed the event twice
  NoteEdits,  // three edits of a note
};

// What the device writes after the restore.
enum class AfterRestore {
  Rename,             // the desktop application renames the event (before the daemon runs again)
  NewNoteThenRename,  // a new note, then the note renamed, each shared in its own run
  EditAfterRestart,   // a run, a restart of the daemon, then an edit of a note
};

struct OwnPastCase {
  const char* name;
  std::size_t restored;  // the device that comes back from its copy: 0 (a) or 1 (b)
  LostPart lost;
  std::int32_t served;  // how many of its last ops the relay still serves of its lane; -1: not drained
  AfterRestore after;
  bool appMarkFromLostCopy = false;  // the application stored the partner's mark of the lost copy
  friend void PrintTo(const OwnPastCase& c, std::ostream* out) { *out << c.name; }
};

class OwnPast : public TwoDaemons, public ::testing::WithParamInterface<OwnPastCase> {
 protected:
  Device& restored() { return GetParam().restored == 0 ? *a : *b; }
  Device& partner() { return GetParam().restored == 0 ? *b : *a; }
  std::string laneOf(std::size_t device) const { return "device-" + vaults->devices()[device].deviceId; }
  fs::path copyOf() const { return dir / "vault-copy"; }

  std::string logs() { return a->everyOutput() + "\n----\n" + b->everyOutput(); }

  // Runs both sides until they show the same notes under `title`.
  bool agree(const std::string& title) {
    for (int round = 0; round < 10; ++round) {
      restored().sync();
      partner().sync();
      if (a->notes(title) == b->notes(title) && fs::exists(a->event(title)) && fs::exists(b->event(title)))
        return true;
    }
    return false;
  }

  // Every live record as a reader sees it: each field's value, whatever stamp it holds.
  static std::map<std::string, std::set<std::string>> visible(const sharing::sync::SyncState& state) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& record : state.records()) {
      auto& fields = out[record->id()];
      for (const auto& [field, stamped] : record->fields()) {
        sharing::sync::FieldChanges one;
        one.put(field, stamped.value);
        fields.insert(std::string(asText(SyncOp{record->id(), SharedStamp{0, ""}, one, false}.serialise())));
      }
    }
    return out;
  }

  // No lane of the device holds two different ops under one stamp.
  static void expectOneOpPerStamp(const SharedVaults::Held& held, const std::string& device) {
    for (const auto& [lane, ops] : held.lanes) {
      std::map<SharedStamp, const SyncOp*> seen;
      for (const SyncOp& op : ops) {
        const auto [at, fresh] = seen.emplace(op.stamp, &op);
        if (fresh) continue;
        const SyncOp& other = *at->second;
        EXPECT_TRUE(other.recordId == op.recordId && other.changes == op.changes &&
                    other.deleted == op.deleted)
            << device << " holds on " << lane << " two ops under " << op.stamp.counter << "/"
            << op.stamp.deviceId << ": " << other.recordId << " and " << op.recordId;
      }
    }
  }
};

TEST_P(OwnPast, WhatTheRestoredDeviceWritesReachesItsPartnerUnderStampsOfItsOwn) {
  const OwnPastCase& c = GetParam();
  const std::size_t i = c.restored;
  const std::string lane = laneOf(i);
  const std::string date = "2026-12-14";

  // A note of a's in the event, so that both show its folder; b writes nothing before its copy.
  writeFile(a->event() / "plan.md", "from a\n");
  ASSERT_TRUE(agree("Team lunch")) << logs();
  // The copy of the vault, then the part of its past the device loses, which its partner takes in
  // and confirms.
  restored().stop();
  fs::copy(vaults->devices()[i].directory, copyOf(), fs::copy_options::recursive);
  restored().start();
  if (c.lost == LostPart::Renames) {
    restored().stop();
    vaults->putEvent(i, "event-1", "Team brunch", date);
    vaults->putEvent(i, "event-1", "Team supper", date);
    restored().start();
  }
  std::string title = c.lost == LostPart::Renames ? "Team supper" : "Team lunch";
  if (c.lost == LostPart::NoteEdits) {
    for (const char* text : {"Soup\n", "Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
      writeFile(restored().event(title) / "agenda.md", text);
      restored().sync();
      partner().sync();
      ASSERT_EQ(partner().notes(title)["agenda.md"], text) << logs();
    }
  }
  ASSERT_TRUE(agree(title)) << logs();
  restored().sync();  // the partner's cursor, folded
  restored().stop();
  partner().stop();
  const std::int32_t count = relay.laneCounts().at(lane);
  if (c.served >= 0) relay.admin("drain?lane=" + lane + "&count=" + std::to_string(count - c.served));

  // The vault comes back from its copy; the notes folder stays as it is.
  fs::remove_all(vaults->devices()[i].directory);
  fs::copy(copyOf(), vaults->devices()[i].directory, fs::copy_options::recursive);
  if (c.appMarkFromLostCopy) {
    sharing::sync::LaneMarks marks;
    marks.put(lane, count);
    vaults->open(i).store->peerAckLedger(lane).save(marks);
  }
  partner().start();
  std::map<std::string, std::string> typed;  // what the restored device typed after the restore
  switch (c.after) {
    case AfterRestore::Rename:
      vaults->putEvent(i, "event-1", "Team dinner", date);
      title = "Team dinner";
      restored().start();
      restored().sync();
      break;
    case AfterRestore::NewNoteThenRename:
      restored().start();
      writeFile(restored().event(title) / "menu.md", "Pie\n");
      restored().sync();
      fs::rename(restored().event(title) / "menu.md", restored().event(title) / "menus.md");
      restored().sync();
      typed["menus.md"] = "Pie\n";
      break;
    case AfterRestore::EditAfterRestart:
      restored().start();
      restored().sync();
      restored().stop();
      restored().start();
      writeFile(restored().event(title) / "guests.md", "Ann\n");
      restored().sync();
      typed["guests.md"] = "Ann\n";
      break;
  }

  ASSERT_TRUE(agree(title)) << logs();
  for (Device* device : {a.get(), b.get()}) {
    const auto notes = device->notes(title);
    for (const auto& [name, text] : typed) {
      ASSERT_TRUE(notes.contains(name)) << name << "\n" << logs();
      EXPECT_NE(notes.at(name).find(text), std::string::npos) << name << ": " << notes.at(name);
    }
  }
  for (const char* gone : {"Team brunch", "Team supper"}) {
    if (gone == title) continue;
    EXPECT_FALSE(fs::exists(a->event(gone))) << gone << "\n" << logs();
    EXPECT_FALSE(fs::exists(b->event(gone))) << gone << "\n" << logs();
  }

  a->stop();
  b->stop();
  const SharedVaults::Held heldA = vaults->held(0);
  const SharedVaults::Held heldB = vaults->held(1);
  EXPECT_EQ(visible(heldA.state), visible(heldB.state)) << logs();
  expectOneOpPerStamp(heldA, "a");
  expectOneOpPerStamp(heldB, "b");
  if (HasFailure()) ADD_FAILURE() << logs();
  a->start();
  b->start();
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, OwnPast,
    ::testing::Values(OwnPastCase{"ARenameAfterTheLostRenames", 0, LostPart::Renames, 0,
                                  AfterRestore::Rename},
                      OwnPastCase{"ANewNoteThenARenameAfterTheLostEdits", 0, LostPart::NoteEdits, 0,
                                  AfterRestore::NewNoteThenRename},
                      OwnPastCase{"AStartAtTheRelaysCountThenARestartThenAnEdit", 1, LostPart::NoteEdits, 2,
                                  AfterRestore::EditAfterRestart},
                      OwnPastCase{"AMarkTheApplicationStoredFromTheLostCopy", 0, LostPart::Renames, 0,
                                  AfterRestore::Rename, true},
                      OwnPastCase{"NothingLost", 0, LostPart::Nothing, -1, AfterRestore::NewNoteThenRename}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vostrelle::testing
