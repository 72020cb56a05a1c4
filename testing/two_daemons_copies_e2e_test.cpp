// A relay that serves two authentic copies of a device's lane: one put aside before the device
// came back from a copy of its vault, served in turn with the current one, or served
// once while the relay lagged. What either device knows only grows: flips cost nothing after the
// first, no note goes back, and lines typed on either copy meet in the note.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

class LaneCopies : public TwoDaemons {
 protected:
  std::string laneOfA() const { return "device-" + vaults->devices()[0].deviceId; }
  void stash(const std::string& name) { relay.admin("stash?lane=" + laneOfA() + "&name=" + name); }
  void serve(const std::string& name) { relay.admin("serve?name=" + name); }
  void splice(const std::string& name, const std::string& with) {
    relay.admin("splice?name=" + name + "&with=" + with);
  }
  std::int32_t countOfA() { return relay.laneCounts().at(laneOfA()); }

  // Everything a device's vault holds: a record kept or written anew shows as one more file.
  std::size_t vaultFiles(std::size_t device) const {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(vaults->devices()[device].directory)) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  // A writes `agreed` and both take it in; A's vault and notes folder are copied, and the relay's
  // copy of A's lane put aside as "backup". A then writes each of `after` in turn, which the
  // relay keeps as "current" (B takes them in unless `partnerAway`). A comes back from its copies,
  // runs once, and writes `restored` over each note named there while the relay serves "backup"
  // (`typesFirst`: writes them before it runs at all; B away meanwhile): its lane parts from
  // "current" there, and the relay's copy of it is put aside as "older".
  void twoCopies(const std::string& agreed, const std::vector<std::string>& after,
                 const std::map<std::string, std::string>& restored, bool partnerAway = false,
                 bool typesFirst = false) {
    writeFile(a->event() / "agenda.md", agreed);
    ASSERT_TRUE(settle());
    // Put aside while A is stopped, so that the relay's copy is the one A's vault holds.
    a->stop();
    stash("backup");
    fs::copy(vaults->devices()[0].directory, vaultCopy(), fs::copy_options::recursive);
    fs::copy(a->notesFolder(), notesFolderCopy(), fs::copy_options::recursive);
    a->start();
    if (partnerAway) b->stop();
    for (const std::string& text : after) {
      writeFile(a->event() / "agenda.md", text);
      a->sync();
      if (!partnerAway) {
        b->sync();
        ASSERT_EQ(b->notes().at("agenda.md"), text);
      }
    }
    stash("current");
    a->stop();
    // B stays away until "older" is put aside: a run of its own would put the ops of A's lane
    // that "backup" lacks on the relay again, and A would take them in.
    if (!partnerAway) b->stop();
    restoreA(true, FolderBack::InPlace);
    serve("backup");
    if (typesFirst) {
      ASSERT_EQ(readFile(a->event() / "agenda.md"), agreed);
      for (const auto& [name, text] : restored) writeFile(a->event() / name, text);
    }
    a->start();
    a->sync();
    if (!typesFirst) {
      ASSERT_EQ(readFile(a->event() / "agenda.md"), agreed);
      for (const auto& [name, text] : restored) writeFile(a->event() / name, text);
      a->sync();
    }
    stash("older");
    ASSERT_NE(countOfA(), 0);
    if (!partnerAway) b->start();
  }

  // Runs both until their notes agree.
  bool agree() {
    for (int round = 0; round < 10; ++round) {
      a->sync();
      b->sync();
      if (a->notes() == b->notes()) return true;
    }
    return false;
  }
  std::string logs() { return a->process().standardOutput() + "\n----\n" + b->process().standardOutput(); }
};

// Every text of the agenda note and its copies beside it.
std::string agendaOf(const Device& device) {
  std::string out;
  for (const auto& [name, text] : device.notes()) {
    if (name.starts_with("agenda")) out += text;
  }
  return out;
}

// The relay serves A's two copies in turn, to A itself (B away) or to B (A away): no flip after
// the first writes a note anew; after two flips and after six, the lanes, the device's vault and
// its notes are the same, and every line typed on either copy is in them.
struct FlipCase {
  const char* name;
  bool toOwner;
  friend void PrintTo(const FlipCase& c, std::ostream* out) { *out << c.name; }
};

class LaneFlips : public LaneCopies, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(LaneFlips, GrowNothingAfterTheFirst) {
  const FlipCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(twoCopies("Soup\n", {"Soup\nBread\n", "Soup\nBread\nCheese\n"},
                                    {{"agenda.md", "Soup\nTea\n"}, {"plan.md", "from a\n"}}));
  Device& shown = c.toOwner ? *a : *b;
  (c.toOwner ? *b : *a).stop();
  using Holding =
      std::tuple<std::map<std::string, std::int32_t>, std::size_t, std::map<std::string, std::string>>;
  std::vector<Holding> held;
  for (int flip = 1; flip <= 6; ++flip) {
    // Each flip serves the copy the device does not hold.
    serve((flip % 2 == 1) == c.toOwner ? "current" : "older");
    const std::string outcome = shown.sync();
    // Only the first flip may write a note anew: a merge of the two copies' texts.
    if (flip > 1) {
      for (const char* anew : {"shared", "kept both"})
        EXPECT_TRUE(outcome.find(anew) == std::string::npos) << "flip " << flip << ": " << outcome;
    }
    if (flip == 2 || flip == 6)
      held.emplace_back(relay.laneCounts(), vaultFiles(c.toOwner ? 0 : 1), shown.notes());
  }
  EXPECT_EQ(std::get<0>(held[0]), std::get<0>(held[1])) << "lane counts";
  EXPECT_EQ(std::get<1>(held[0]), std::get<1>(held[1])) << "vault records";
  EXPECT_EQ(std::get<2>(held[0]), std::get<2>(held[1])) << "notes";
  const std::string agenda = agendaOf(shown);
  for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n"})
    EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
  EXPECT_EQ(shown.notes()["plan.md"], "from a\n");
  if (HasFailure()) ADD_FAILURE() << logs();
  (c.toOwner ? *b : *a).start();
}

INSTANTIATE_TEST_SUITE_P(TwoDaemons, LaneFlips,
                         ::testing::Values(FlipCase{"ShownToTheOwner", true},
                                           FlipCase{"ShownToThePartner", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// Both devices take in A's two copies in turn: the lines typed on either stay in the note itself,
// none moved to a copy beside it. Then the relay serves a splice of the two copies, each envelope
// authentic at its seq, under a head it states to match: nothing is written anew on any lane, no
// note is shared again and none changes, on either device. Where B runs on the splice before A
// takes it, B cannot tell whether A still holds the notes only the envelopes the splice leaves out
// had: it writes each of them again once, under A's counters, in the first round, and nothing
// more; no note is shared again and none changes, on either device.
struct SpliceCase {
  const char* name;
  std::map<std::string, std::string> restored;  // what A writes on the restored copy
  const char* evenSeqs;                         // the copy whose envelopes the splice holds at even seqs
  const char* oddSeqs;                          // and at odd ones
  bool partnerFirst = false;                    // B runs on the splice before A does
  friend void PrintTo(const SpliceCase& c, std::ostream* out) { *out << c.name; }
};

class ASplicedCopy : public LaneCopies, public ::testing::WithParamInterface<SpliceCase> {};

TEST_P(ASplicedCopy, ChangesNothing) {
  const SpliceCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(twoCopies("Soup\n", {"Soup\nBread\n", "Soup\nBread\nCheese\n"}, c.restored));
  // Both devices take in each copy in turn, and agree on the notes.
  for (const char* copy : {"older", "current", "older"}) {
    serve(copy);
    ASSERT_TRUE(agree()) << logs();
  }
  const auto notes = a->notes();
  std::set<std::string> names{"agenda.md"};
  for (const auto& [name, text] : c.restored) names.insert(name);
  for (const auto& [name, text] : notes) EXPECT_TRUE(names.erase(name)) << "beside the notes: " << name;
  for (const char* line : {"Soup\n", "Bread\n", "Cheese\n"})
    EXPECT_NE(notes.at("agenda.md").find(line), std::string::npos) << line << " in " << notes.at("agenda.md");
  // The device to meet the splice second is away until the first has met it: its daemon would
  // otherwise run on its own (after a note it wrote, say) and might meet the splice first.
  Device& first = c.partnerFirst ? *b : *a;
  Device& second = c.partnerFirst ? *a : *b;
  second.stop();
  auto counts = relay.laneCounts();
  auto sum = [](const std::map<std::string, std::int32_t>& of) {
    std::int32_t n = 0;
    for (const auto& [lane, count] : of) n += count;
    return n;
  };
  const std::int32_t before = sum(counts);
  splice(c.evenSeqs, c.oddSeqs);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(first.sync(), "nothing new") << round;
    if (round == 0) second.start();
    EXPECT_EQ(second.sync(), "nothing new") << round;
    // B may write again, once, each note only the left-out envelopes had: every one A wrote on
    // the restored copy but the agenda, which both copies hold.
    if (round == 0 && c.partnerFirst) {
      const auto grown = relay.laneCounts();
      const auto onlyOneCopyHad =
          static_cast<std::int32_t>(c.restored.size() - c.restored.count("agenda.md"));
      EXPECT_LE(sum(grown) - before, onlyOneCopyHad);
      counts = grown;
    }
  }
  EXPECT_EQ(a->notes(), notes);
  EXPECT_EQ(b->notes(), notes);
  EXPECT_EQ(relay.laneCounts(), counts);
  if (HasFailure()) ADD_FAILURE() << logs();
}

const std::map<std::string, std::string> kTeaAndPlan{{"agenda.md", "Soup\nTea\n"}, {"plan.md", "from a\n"}};
const std::map<std::string, std::string> kTwoNotes{{"plan.md", "from a\n"}, {"list.md", "eggs\n"}};

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, ASplicedCopy,
    ::testing::Values(SpliceCase{"TeaThenCheese", kTeaAndPlan, "older", "current"},
                      SpliceCase{"BreadThenPlan", kTeaAndPlan, "current", "older"},
                      SpliceCase{"PlanThenCheese", kTwoNotes, "older", "current"},
                      SpliceCase{"BreadThenList", kTwoNotes, "current", "older"},
                      SpliceCase{"PlanThenCheeseToThePartnerFirst", kTwoNotes, "older", "current", true},
                      SpliceCase{"BreadThenListToThePartnerFirst", kTwoNotes, "current", "older", true}),
    [](const auto& param) { return std::string(param.param.name); });

// A replica of A, run from a copy of its vault and notes folder, writes a note of its own,
// "plan.md", on the old copy of A's lane it holds. The relay serves that copy once: to B (A away),
// then A's lane again; or to A itself (B away), which carries it on. The event is renamed on the
// other device after that, and in the "ThenUndone" rows renamed back to its first title. The
// rename stands, every note reaches both devices, none is kept twice, and the lanes grow by what
// was written and each op one copy holds and the other lacks written again once, at most.
struct ReplayCase {
  const char* name;
  bool toOwner;
  bool undone;
  friend void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }
};

class AReplayOnce : public LaneCopies, public ::testing::WithParamInterface<ReplayCase> {
 protected:
  std::int32_t allOps() {
    std::int32_t n = 0;
    for (const auto& [lane, count] : relay.laneCounts()) n += count;
    return n;
  }
  std::set<std::string> eventFolders(const Device& device) const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::path(device.notesFolder()) / "Events"))
      out.insert(entry.path().filename().string());
    return out;
  }
};

TEST_P(AReplayOnce, LetsTheLaterRenameStand) {
  const ReplayCase& c = GetParam();
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  a->stop();
  stash("backup");
  const std::int32_t atBackup = countOfA();
  fs::copy(vaults->devices()[0].directory, vaultCopy(), fs::copy_options::recursive);
  fs::copy(a->notesFolder(), notesFolderCopy(), fs::copy_options::recursive);
  a->start();
  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  a->sync();
  // B writes after A, so the replica, which takes it in, stamps its note above every op of A's lane.
  writeFile(b->event() / "guests.md", "from b\n");
  ASSERT_TRUE(settle());
  a->stop();
  b->stop();
  const std::int32_t current = countOfA();
  stash("current");
  const std::int32_t before = allOps();

  // The replica runs on the copies while the relay serves the copy of A's lane they hold; A's own
  // vault and notes folder wait aside.
  const fs::path vault = vaults->devices()[0].directory;
  const fs::path asideVault = dir / "vault-a-aside";
  const fs::path asideNotes = dir / "notes-a-aside";
  fs::rename(vault, asideVault);
  fs::rename(a->notesFolder(), asideNotes);
  restoreA(true, FolderBack::AsNewFolder);
  serve("backup");
  a->start();
  a->sync();
  writeFile(a->event() / "plan.md", "from a\n");
  a->sync();
  a->stop();
  stash("older");
  const std::int32_t older = countOfA();
  fs::remove_all(vault);
  fs::rename(asideVault, vault);
  fs::remove_all(a->notesFolder());
  fs::rename(asideNotes, a->notesFolder());

  serve("older");
  Device& shown = c.toOwner ? *a : *b;
  Device& other = c.toOwner ? *b : *a;
  shown.start();
  shown.sync();
  if (!c.toOwner) serve("current");
  // The other device renames the event, and in the rows that undo it, renames it back.
  std::vector<std::string> titles{"Team dinner"};
  if (c.undone) titles.push_back("Team lunch");
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) other.stop();
    vaults->putEvent(c.toOwner ? 1 : 0, "event-1", titles[i], "2026-12-14");
    other.start();
    other.sync();
  }
  const std::string title = titles.back();
  const std::map<std::string, std::string> expected{
      {"agenda.md", "Soup\nBread\n"}, {"guests.md", "from b\n"}, {"plan.md", "from a\n"}};
  for (int round = 0; round < 10 && (a->notes(title) != expected || b->notes(title) != expected); ++round) {
    a->sync();
    b->sync();
  }
  for (Device* device : {a.get(), b.get()}) {
    EXPECT_EQ(eventFolders(*device), std::set<std::string>{title});
    EXPECT_EQ(device->notes(title), expected);
  }
  // Written: one op for each rename; written again: the ops one copy holds beyond the backup and
  // the other lacks.
  const std::int32_t written = static_cast<std::int32_t>(titles.size());
  EXPECT_LE(allOps() - before, written + (current - atBackup) + (older - atBackup));
  if (HasFailure()) ADD_FAILURE() << logs();
}

INSTANTIATE_TEST_SUITE_P(TwoDaemons, AReplayOnce,
                         ::testing::Values(ReplayCase{"ShownToThePartner", false, false},
                                           ReplayCase{"ShownToTheOwner", true, false},
                                           ReplayCase{"ShownToThePartnerThenUndone", false, true},
                                           ReplayCase{"ShownToTheOwnerThenUndone", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// After B takes in the copy of A's lane that A wrote once it came back from its copy, in place of
// the one that B held: edits on different lines of the note meet in one text; on the same line
// both versions stay beside each other.
struct AfterTakeCase {
  const char* name;
  const char* restored;     // what A writes on the restored copy
  const char* expected;     // the agenda both end with; nothing: both versions of the line are kept
  bool typesFirst = false;  // A writes it before its first run
  friend void PrintTo(const AfterTakeCase& c, std::ostream* out) { *out << c.name; }
};

class AfterATake : public LaneCopies, public ::testing::WithParamInterface<AfterTakeCase> {};

TEST_P(AfterATake, EditsMeetInTheNote) {
  const AfterTakeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(twoCopies("one\ntwo\nthree\nfour\nfive\n", {"ONE\ntwo\nthree\nfour\nfive\n"},
                                    {{"agenda.md", c.restored}}, false, c.typesFirst));
  ASSERT_TRUE(agree()) << logs();
  for (Device* device : {a.get(), b.get()}) {
    if (c.expected) {
      EXPECT_EQ(device->notes(), (std::map<std::string, std::string>{{"agenda.md", c.expected}})) << logs();
    } else {
      const std::string agenda = agendaOf(*device);
      for (const char* line : {"ONE\n", "uno\n"}) EXPECT_NE(agenda.find(line), std::string::npos) << agenda;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, AfterATake,
    ::testing::Values(AfterTakeCase{"DifferentLines", "one\ntwo\nthree\nfour\nFIVE\n",
                                    "ONE\ntwo\nthree\nfour\nFIVE\n"},
                      AfterTakeCase{"SameLine", "uno\ntwo\nthree\nfour\nfive\n", nullptr},
                      AfterTakeCase{"DifferentLinesTypedBeforeItRuns", "one\ntwo\nthree\nfour\nFIVE\n",
                                    "ONE\ntwo\nthree\nfour\nFIVE\n", true}),
    [](const auto& param) { return std::string(param.param.name); });

// A writes "Bread" that only the relay then holds (B is away), comes back from its copy, and types
// "Tea" while the relay lags once behind its lane; then the relay serves the lane again. Both lines
// end in the note, on both devices.
TEST_F(LaneCopies, ALineOnlyTheRelayHeldMeetsALineTypedAfterARestore) {
  ASSERT_NO_FATAL_FAILURE(twoCopies("Soup\n", {"Soup\nBread\n"}, {{"agenda.md", "Soup\nTea\n"}}, true));
  serve("current");
  a->sync();
  b->start();
  ASSERT_TRUE(agree()) << logs();
  for (Device* device : {a.get(), b.get()}) {
    const std::string agenda = device->notes()["agenda.md"];
    for (const char* line : {"Soup\n", "Bread\n", "Tea\n"})
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda << "\n" << logs();
  }
}

// A loses what its vault held of its lane since a copy (the copy holds only the event), while
// the relay, once B had confirmed every op of the lane, drains its copy of it: wholly, or all
// but its last op. A comes back from its copies, and its notes are published on a lane that
// meets the relay's copy only once the relay, which lagged once, serves its drained copy: ops
// at seqs the relay's copy held, under stamps A used for other ops before the loss. A's notes
// still reach B, and nothing either device held is lost.
struct DrainedCase {
  const char* name;
  std::int32_t servedAtTheEnd;  // ops the relay's drained copy still serves
  friend void PrintTo(const DrainedCase& c, std::ostream* out) { *out << c.name; }
};

class ADrainedLane : public LaneCopies, public ::testing::WithParamInterface<DrainedCase> {};

TEST_P(ADrainedLane, ReachesThePartnerWhatAWroteBeforeItMetIt) {
  const DrainedCase& c = GetParam();
  a->stop();
  stash("backup");
  fs::copy(vaults->devices()[0].directory, vaultCopy(), fs::copy_options::recursive);
  fs::copy(a->notesFolder(), notesFolderCopy(), fs::copy_options::recursive);
  a->start();
  writeFile(b->event() / "guests.md", "from b\n");
  ASSERT_TRUE(settle());
  // A's edits after B's carry the greatest stamps: A, having lost them, stamps its next edits alike.
  for (const char* text : {"Soup\n", "Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
    writeFile(a->event() / "agenda.md", text);
    a->sync();
    b->sync();
    ASSERT_EQ(b->notes().at("agenda.md"), text);
  }
  a->stop();
  b->stop();
  relay.admin("drain?lane=" + laneOfA() + "&count=" + std::to_string(countOfA() - c.servedAtTheEnd));
  stash("drained");

  restoreA(true, FolderBack::InPlace);
  serve("backup");
  ASSERT_FALSE(fs::exists(a->event() / "agenda.md"));
  writeFile(a->event() / "agenda.md", "Tea\n");
  writeFile(a->event() / "plan.md", "from a, after the loss\n");
  a->start();
  a->sync();
  serve("drained");
  b->start();
  ASSERT_TRUE(agree()) << logs();
  for (Device* device : {a.get(), b.get()}) {
    const auto notes = device->notes();
    EXPECT_EQ(notes.at("plan.md"), "from a, after the loss\n") << logs();
    EXPECT_EQ(notes.at("guests.md"), "from b\n");
    const std::string agenda = agendaOf(*device);
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n"})
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
  }
  EXPECT_EQ(a->process().standardOutput().find("both copies are kept"), std::string::npos) << logs();
}

INSTANTIATE_TEST_SUITE_P(TwoDaemons, ADrainedLane,
                         ::testing::Values(DrainedCase{"Wholly", 0}, DrainedCase{"ButItsLastOp", 1}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vostrelle::testing
