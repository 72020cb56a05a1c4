// A device whose vault, and maybe its notes folder, comes back from an earlier copy, and a relay
// that loses everything: no edit made on either side is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// The relay loses everything, twice, and one device comes back from a copy of its vault taken
// earlier and writes before its daemon runs again: the lane it then writes and the copy of its
// lane that its partner holds part ways. Afterwards both notes folders hold every edit made on
// either side.
TEST_F(TwoDaemons, ARestoredVaultAndARestartedRelayLoseNoEdit) {
  const std::map<std::string, std::string> all{{"agenda.md", "Soup\nBread\nCheese\n"},
                                               {"plan.md", "from a, on the restored vault\n"},
                                               {"guests.md", "from b\n"}};
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice());
  const fs::path vault = vaults->devices()[0].directory;
  const fs::path copy = vaultCopy();

  // a's vault goes back to the copy and a note is written before its daemon runs again; the
  // relay has lost everything, so a's first run uploads its lane as the copy holds it.
  a->stop();
  fs::remove_all(vault);
  fs::copy(copy, vault, fs::copy_options::recursive);
  writeFile(a->event() / "plan.md", all.at("plan.md"));
  relay.restart();
  a->start();
  a->sync();
  // The relay loses everything again, and b fills it first with the lanes it holds.
  relay.restart();
  writeFile(b->event() / "guests.md", all.at("guests.md"));
  b->sync();

  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), all);
  EXPECT_EQ(b->notes(), all);
}

// A vault restored from an older copy (with or without its notes folder; a much older one; twice,
// maybe with the partner away until it runs in between; then away; with the relay dying in the
// middle of the restored device's round) and a relay that restarted with nothing, in every order:
// each device then writes a new note and types a line into the note both hold. Both folders end
// alike, with every line typed on either device, and stay so through restarts.
struct RestoreCase {
  std::string name;
  bool notesFolderToo;          // the notes folder is restored with the vault
  bool emptiedFirst;            // the relay restarts, and the partner fills it again, before the restore
  bool restoredFirst;           // the restored device runs before its partner
  bool emptiedAgain = false;    // after that run the relay restarts again and the partner fills it
  bool olderBackup = false;     // the copies were taken before the agenda was written at all
  bool restoredTwice = false;   // after its first run the device goes back to the copies once more
  bool awayAfter = false;       // after its first run the device is away while its partner runs
  bool relayDies = false;       // the relay fails the device's first upload of its lane, then restarts
  bool partnerBetween = false;  // the partner is away from the edits until the device is back at the
                                // copies the second time, then edits without the device's lane
  FolderBack folderBack = FolderBack::InPlace;  // how the notes folder comes back
  friend void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }
};

class RestoredDevice : public TwoDaemons, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoredDevice, KeepsEveryLineOnBothDevices) {
  const RestoreCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice(c.olderBackup));

  a->stop();
  if (c.emptiedFirst) {
    relay.restart();
    b->sync();
  }
  restoreA(c.notesFolderToo, c.folderBack);
  if (!c.emptiedFirst) relay.restart();
  if (c.partnerBetween) b->stop();
  writeFile(a->event() / "agenda.md", readFile(a->event() / "agenda.md") + "Tea\n");
  writeFile(a->event() / "plan.md", "from a, after the restore\n");
  writeFile(b->event() / "agenda.md", "Jam\n" + readFile(b->event() / "agenda.md"));
  writeFile(b->event() / "guests.md", "from b, after the restore\n");
  a->start();
  if (c.relayDies) {
    // The relay fails a's upload of its lane, then restarts while a's round goes on.
    const std::string lane = "device-" + vaults->devices()[0].deviceId;
    relay.admin("refuse?lane=" + lane + "&status=500");
    relay.forgetRequests();
    a->requestRun();
    ASSERT_TRUE(eventually([&] {
      const auto seen = relay.requests();
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& r) {
        return r.starts_with("PUT ") && r.find("/lanes/" + lane) != std::string::npos;
      });
    }));
    relay.restart();
  }
  if (c.restoredFirst) a->sync();
  if (c.restoredTwice) {
    a->stop();
    restoreA(c.notesFolderToo, c.folderBack);
    if (c.partnerBetween) {
      // The partner's first run reads the relay before the two ops the device wrote since the
      // first restore are there, and writes after: its edit of the agenda is made without "Tea".
      const std::string lane = "device-" + vaults->devices()[0].deviceId;
      relay.admin("stash?lane=" + lane + "&name=written");
      relay.admin("truncate?slot=" + vaults->slotId() + "&lane=" + lane +
                  "&count=" + std::to_string(relay.laneCounts().at(lane) - 2));
      b->start();
      b->sync();
      relay.admin("serve?name=written");
      b->sync();
    }
    a->start();
  }
  if (c.awayAfter) a->stop();
  if (c.emptiedAgain) relay.restart();
  b->sync();
  if (c.awayAfter) {
    b->sync();
    b->sync();
    a->start();
  }

  ASSERT_TRUE(agree()) << a->everyOutput() << "\n----\n" << b->everyOutput();
  // Each line typed is in the note, merged, or in a conflict copy of it beside it.
  auto expectEveryLine = [&](Device& device) {
    const auto notes = device.notes();
    ASSERT_TRUE(notes.contains("agenda.md") && notes.contains("plan.md") && notes.contains("guests.md"));
    std::string agenda;
    for (const auto& [name, text] : notes) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n", "Jam\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
    }
    EXPECT_EQ(notes.at("plan.md"), "from a, after the restore\n");
    EXPECT_EQ(notes.at("guests.md"), "from b, after the restore\n");
  };
  expectEveryLine(*a);
  expectEveryLine(*b);
  if (HasFailure()) ADD_FAILURE() << a->everyOutput() << "\n----\n" << b->everyOutput();

  const auto settled = a->notes();
  a->stop();
  b->stop();
  a->start();
  b->start();
  ASSERT_TRUE(agree());
  EXPECT_EQ(a->notes(), settled);
}

// Each row that brings the notes folder back runs both ways: in place, and as a new folder.
std::vector<RestoreCase> eachWayBack(std::initializer_list<RestoreCase> cases) {
  std::vector<RestoreCase> out;
  for (RestoreCase c : cases) {
    if (!c.notesFolderToo) {
      out.push_back(c);
      continue;
    }
    const std::string name = c.name;
    c.name = name + "InPlace";
    c.folderBack = FolderBack::InPlace;
    out.push_back(c);
    c.name = name + "AsNewFolder";
    c.folderBack = FolderBack::AsNewFolder;
    out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, RestoredDevice,
    ::testing::ValuesIn(eachWayBack(
        {RestoreCase{"VaultRelayEmptiedAfterRestoredFirst", false, false, true},
         RestoreCase{"VaultRelayEmptiedAfterPartnerFirst", false, false, false},
         RestoreCase{"VaultRelayEmptiedBeforeRestoredFirst", false, true, true},
         RestoreCase{"VaultRelayEmptiedBeforePartnerFirst", false, true, false},
         RestoreCase{"WholeRelayEmptiedAfterRestoredFirst", true, false, true},
         RestoreCase{"WholeRelayEmptiedAfterPartnerFirst", true, false, false},
         RestoreCase{"WholeRelayEmptiedBeforeRestoredFirst", true, true, true},
         RestoreCase{"WholeRelayEmptiedBeforePartnerFirst", true, true, false},
         RestoreCase{"VaultRelayEmptiedTwice", false, false, true, true},
         RestoreCase{"WholeRelayEmptiedTwice", true, false, true, true},
         RestoreCase{"WholeMuchOlderRestoredFirst", true, false, true, false, true},
         RestoreCase{"VaultMuchOlderPartnerFirst", false, false, false, false, true},
         RestoreCase{"WholeRestoredTwice", true, false, true, false, false, true},
         RestoreCase{"WholeRestoredTwicePartnerBetween", true, false, true, false, false, true, false, false,
                     true},
         RestoreCase{"VaultRestoredTwiceRelayEmptiedAgain", false, false, true, true, false, true},
         RestoreCase{"WholeRestoredThenAway", true, false, true, false, false, false, true},
         RestoreCase{"VaultRestoredThenAwayRelayEmptiedBefore", false, true, true, false, false, false, true},
         RestoreCase{"WholeRelayDiesInTheRestoredRound", true, false, true, false, false, false, false, true},
         RestoreCase{"VaultRelayDiesInTheRestoredRoundPartnerFirst", false, false, false, false, false, false,
                     false, true}})),
    [](const auto& param) { return param.param.name; });

// Three devices, one away while A's lane forks: A's vault and notes folder go back to a copy, the
// relay restarts with nothing, A types and C takes A's new history from the relay, while B, away,
// holds the lines A lost. Once B is back, the three notes folders agree and hold every line typed
// on any device, also after restarts.
TEST(ThreeDaemons, OneAwayWhileALaneForksAllKeepEveryLine) {
  test::useSessionBus(test::unreachableSessionBus());
  ScratchDirectory dir;
  RelayProcess relay{TEST_RELAY_PROGRAM};
  const SharedVaults vaults =
      SharedVaults::create({dir / "vault-a", dir / "vault-b", dir / "vault-c"}, relay.baseUrl());
  vaults.putEvent(0, "event-1", "Team lunch", "2026-12-14");
  Device a(dir, "a", vaults.devices()[0]), b(dir, "b", vaults.devices()[1]), c(dir, "c", vaults.devices()[2]);
  std::vector<Device*> all{&a, &b, &c};
  for (Device* d : all) d->start();
  auto agree = [&](const std::vector<Device*>& devices) {
    for (int round = 0; round < 10; ++round) {
      for (Device* d : devices) d->sync();
      bool same = !devices.front()->notes().empty();
      for (Device* d : devices) same = same && d->notes() == devices.front()->notes();
      if (same) return true;
    }
    return false;
  };
  for (Device* d : all) d->sync();
  writeFile(a.event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(agree(all));

  // A's copy; then A types two lines that only B takes in, and B goes away.
  a.stop();
  c.stop();
  fs::copy(vaults.devices()[0].directory, dir / "vault-a-copy", fs::copy_options::recursive);
  fs::copy(a.notesFolder(), dir / "notes-a-copy", fs::copy_options::recursive);
  a.start();
  for (const char* text : {"Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
    writeFile(a.event() / "agenda.md", text);
    a.sync();
    b.sync();
    ASSERT_EQ(b.notes().at("agenda.md"), text);
  }
  b.stop();

  // A goes back to its copy and the relay to nothing; A types, C takes A's new history.
  a.stop();
  fs::remove_all(vaults.devices()[0].directory);
  fs::copy(dir / "vault-a-copy", vaults.devices()[0].directory, fs::copy_options::recursive);
  fs::remove_all(a.notesFolder());
  fs::copy(dir / "notes-a-copy", a.notesFolder(), fs::copy_options::recursive);
  relay.restart();
  writeFile(a.event() / "agenda.md", readFile(a.event() / "agenda.md") + "Tea\n");
  a.start();
  c.start();
  a.sync();
  c.sync();
  writeFile(c.event() / "plan.md", "from c\n");
  c.sync();

  // B is back, and types too.
  b.start();
  writeFile(b.event() / "agenda.md", "Jam\n" + readFile(b.event() / "agenda.md"));
  ASSERT_TRUE(agree(all)) << a.process().standardOutput() << "\n----\n" << b.process().standardOutput();
  for (Device* d : all) {
    std::string agenda;
    for (const auto& [name, text] : d->notes()) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n", "Jam\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
    }
    EXPECT_EQ(d->notes().at("plan.md"), "from c\n");
  }
  const auto settled = a.notes();
  for (Device* d : all) d->stop();
  for (Device* d : all) d->start();
  ASSERT_TRUE(agree(all));
  EXPECT_EQ(a.notes(), settled);
  for (Device* d : all) d->stop();
}

// A's vault and notes folder come back from a copy that held "Soup", the relay loses
// everything, and A types a line before its daemon runs again, and runs first; B holds the
// version with "Bread" and "Cheese" that A wrote after the copy and leaves it as it is. A's new
// version is made from "Soup", not from what B holds: every line ends on both devices.
TEST_F(TwoDaemons, ALineTypedOnARestoredDeviceJoinsWhatItsPartnerHeld) {
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice());
  a->stop();
  fs::remove_all(vaults->devices()[0].directory);
  fs::copy(vaultCopy(), vaults->devices()[0].directory, fs::copy_options::recursive);
  fs::remove_all(a->notesFolder());
  fs::copy(notesFolderCopy(), a->notesFolder(), fs::copy_options::recursive);
  relay.restart();
  ASSERT_EQ(readFile(a->event() / "agenda.md"), "Soup\n");
  writeFile(a->event() / "agenda.md", "Soup\nTea\n");
  a->start();
  a->sync();
  b->sync();
  bool agreed = false;
  for (int round = 0; round < 10 && !agreed; ++round) {
    a->sync();
    b->sync();
    agreed = a->notes() == b->notes();
  }
  ASSERT_TRUE(agreed) << a->process().standardOutput() << "\n----\n" << b->process().standardOutput();
  for (Device* device : {a.get(), b.get()}) {
    std::string agenda;
    for (const auto& [name, text] : device->notes()) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << (device == a.get() ? "A" : "B") << " lost " << line;
    }
  }
}

}  // namespace
}  // namespace vostrelle::testing
