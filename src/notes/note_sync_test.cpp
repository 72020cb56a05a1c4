#include "notes/note_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "notes/notes_test_support.h"
#include "sharing/sync/in_memory_lane_store.h"

namespace vostrelle::notes {
namespace {

using sharing::sync::NoteAction;
using testing::fingerprint;
using testing::NotesDevice;
using testing::TreeKind;

SyncedVersion v(const std::string& text) {
  return {fingerprint(text), text, std::nullopt, std::nullopt};
}

TEST(NoteSyncDecision, TheDecisionOrder) {
  const auto INCOMING = NoteCheck::INCOMING;
  const auto FULL = NoteCheck::FULL;
  using R = RemoteNote;
  const std::string base = "1\n2\n3\n4\n", mine = "1\nL\n3\n4\n", theirs = "1\n2\n3\nR\n",
                    merged = "1\nL\n3\nR\n";
  const SyncedVersion published{fingerprint(mine), mine, "m0", base};
  SyncedVersion refreshed{fingerprint("a"), "a", "m", "mt"};
  struct Case {
    std::string what;
    NoteCheck mode;
    std::optional<SyncedVersion> entry;
    RemoteNote::Variant remote;
    std::optional<std::string> local;
    NoteDecision expected;
    std::vector<sharing::sync::HeldNoteVersion> held = {};  // what the lanes hold of the record
  };
  // A history taken in from a device, and what that device wrote again from "Soup" after it
  // lost the rest (a vault restored from a copy).
  const std::string soup = "Soup\n", cheese = "Soup\nBread\nCheese\n", tea = "Soup\nTea\n",
                    forkMerged =
                        "Soup\n<<<<<<< one version\nBread\nCheese\n=======\nTea\n>>>>>>> other version\n",
                    jamMerged = "Jam\n" + forkMerged;
  const std::vector<sharing::sync::HeldNoteVersion> forked = {
      {fingerprint(soup), "", soup},
      {fingerprint("Soup\nBread\n"), fingerprint(soup), "Soup\nBread\n"},
      {fingerprint(cheese), fingerprint("Soup\nBread\n"), cheese},
      {fingerprint(tea), fingerprint(soup), tea}};
  const std::string x = "1\n2\n3\n", y = "1\ntwo\n3\n", z = "1\ntwo\n3\nfour\n";
  const std::vector<Case> cases = {
      {"nothing anywhere",
       FULL,
       std::nullopt,
       R::Absent{},
       std::nullopt,
       {NoteAction::Nothing{}, std::nullopt}},
      {"unrecorded, incoming", INCOMING, v("a"), R::Absent{}, "a", {NoteAction::Nothing{}, v("a")}},
      {"unrecorded, full",
       FULL,
       std::nullopt,
       R::Absent{},
       "a",
       {NoteAction::Publish{"a", ""}, SyncedVersion{fingerprint("a"), "a", std::nullopt, std::nullopt}}},
      {"gone on both sides", FULL, v("a"), R::Deleted{}, std::nullopt, {NoteAction::Nothing{}, std::nullopt}},
      {"equal, entry refreshed",
       INCOMING,
       SyncedVersion{fingerprint("a"), "stale", "m", "mt"},
       R::Present{"a", ""},
       "a",
       {NoteAction::Nothing{}, refreshed}},
      {"equal, no entry", INCOMING, std::nullopt, R::Present{"a", ""}, "a", {NoteAction::Nothing{}, v("a")}},
      {"remote made from the local text",
       INCOMING,
       v("zzz"),
       R::Present{"b", fingerprint("a")},
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      {"remote from our earlier base, incoming",
       INCOMING,
       published,
       R::Present{theirs, "m0"},
       mine,
       {NoteAction::Nothing{}, published}},
      {"remote from our earlier base, full",
       FULL,
       published,
       R::Present{theirs, "m0"},
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        SyncedVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"new remote, no local, no entry",
       INCOMING,
       std::nullopt,
       R::Present{"r", ""},
       std::nullopt,
       {NoteAction::Write{"r"}, v("r")}},
      {"deleted remotely, local unchanged",
       INCOMING,
       v("a"),
       R::Deleted{},
       "a",
       {NoteAction::Remove{}, std::nullopt}},
      {"local edit, incoming", INCOMING, v("a"), R::Present{"c", ""}, "b", {NoteAction::Nothing{}, v("a")}},
      {"local edit, remote unchanged",
       FULL,
       v("a"),
       R::Present{"a", ""},
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        SyncedVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"local deletion in step",
       FULL,
       v("a"),
       R::Present{"a", ""},
       std::nullopt,
       {NoteAction::Withdraw{}, std::nullopt}},
      {"local deletion, remote changed",
       FULL,
       v("a"),
       R::Present{"c", "x"},
       std::nullopt,
       {NoteAction::Write{"c"}, v("c")}},
      {"local edit, deleted remotely",
       FULL,
       v("a"),
       R::Deleted{},
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        SyncedVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"both edited from a base",
       FULL,
       v(base),
       R::Present{theirs, fingerprint(base)},
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        SyncedVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"both edited, no base",
       FULL,
       std::nullopt,
       R::Present{"y", ""},
       "x",
       {NoteAction::Conflict{"y", "x"}, v("y")}},
      {"remote made from the agreed version",
       INCOMING,
       v(cheese),
       R::Present{cheese + "Tea\n", fingerprint(cheese)},
       cheese,
       {NoteAction::Write{cheese + "Tea\n"}, v(cheese + "Tea\n")}},
      {"remote a few versions on from the agreed one: no revert of those between",
       INCOMING,
       v(x),
       R::Present{z, fingerprint(y)},
       x,
       {NoteAction::Write{z}, v(z)},
       {{fingerprint(x), "", x}, {fingerprint(y), fingerprint(x), y}, {fingerprint(z), fingerprint(y), z}}},
      {"remote forked from an earlier version, incoming",
       INCOMING,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Nothing{}, v(cheese)},
       forked},
      {"remote forked from an earlier version, full: every line kept",
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Merge{forkMerged, fingerprint(tea), 1},
        SyncedVersion{fingerprint(forkMerged), forkMerged, fingerprint(tea), tea}},
       forked},
      {"remote forked, its base text not held: both kept",
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       {{fingerprint(tea), fingerprint(soup), tea}}},
      {"remote made from none over an agreed version: both kept",
       FULL,
       v(cheese),
       R::Present{tea, ""},
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       forked},
      {"remote forked, local edited too: merged against the version both came from",
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       "Jam\n" + cheese,
       {NoteAction::Merge{jamMerged, fingerprint(tea), 1},
        SyncedVersion{fingerprint(jamMerged), jamMerged, fingerprint(tea), tea}},
       forked},
  };
  for (const auto& c : cases) {
    auto descent = [&](const SyncedVersion& agreed, const RemoteNote::Present& present) {
      return sharing::sync::NoteReconciler::descent(agreed, present.madeFrom, c.held, &fingerprint);
    };
    EXPECT_EQ(NoteSync::decide(c.mode, c.entry, c.remote, c.local, &fingerprint, descent), c.expected)
        << c.what;
  }
}

TEST(NoteSyncDecision, WhatCountsAsNoNote) {
  struct Case {
    std::string path, text;
    bool note;
  };
  const std::vector<Case> cases = {
      {"Description.md", "", false},
      {"Other.md", "", true},
      {"a.md", "---\nevent_id: e1\n---\n", false},
      {"a.md", "---\nevent_id: e1\ntitle: Lunch\n---\n", false},
      {"a.md", "---\r\nevent_id: e1\r\n---\r\n", true},
      {"a.md", "---\nevent_id: e1\n---", true},
      {"a.md", "---\nevent_id: e1\n---\nbody\n", true},
      {"a.md", "---\ntitle: x\nevent_id: e1\n---\n", true},
      {"a.md", "---\nevent_id: e1\n\n---\n", true},
      {"a.md", "---\n---\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteSync::noteText(c.path, c.text).has_value(), c.note) << c.text;
}

class NoteSyncPass : public ::testing::TestWithParam<TreeKind> {
 protected:
  NotesDevice a{0, GetParam()};
  NotesDevice b{1, TreeKind::Memory};
  NoteAddress lunchNote{"e1", "Description.md"};

  void SetUp() override {
    a.event("e1", "Lunch");
    b.pullFrom(a);
  }
  // The other device publishes a version of a note.
  void remote(const NoteAddress& address, const std::string& body, const std::string& madeFrom = "") {
    b.sync->publish(*b.peer.engine, address, body, madeFrom);
    a.pullFrom(b);
  }
  std::optional<std::string> local(const std::string& path) { return a.tree.get("Events/Lunch/" + path); }
  std::optional<SyncedVersion> entry(const NoteAddress& address) {
    FolderNoteLedger ledger([this] { return a.ledgerTree->root()->makeFolder("Ledgers"); },
                            a.peer.engine->calendarId() + ".json");
    return ledger.entry(sharing::sync::NoteMapping::recordId(address));
  }
  NoteSyncSummary counts(int written, int removed, int published, int conflicts, int merged) {
    return NoteSyncSummary{written, removed, published, conflicts, merged};
  }
};

TEST_P(NoteSyncPass, RemoteNotesAreWrittenAndLocalEditsWaitForTheFullCheck) {
  remote(lunchNote, "hello");
  EXPECT_EQ(a.incoming(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(local("Description.md"), "hello");
  EXPECT_EQ(entry(lunchNote), v("hello"));
  EXPECT_EQ(local(".vostrelle-event"), "event_id: e1\n");

  a.tree.put("Events/Lunch/Description.md", "edited");
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(entry(lunchNote), v("hello"));
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 0));
  auto record = a.peer.engine->state().record(sharing::sync::NoteMapping::recordId(lunchNote));
  auto note = sharing::sync::NoteMapping::rebuild(*record);
  EXPECT_EQ(note->body, "edited");
  EXPECT_EQ(note->base, fingerprint("hello"));
  EXPECT_EQ(note->isPrivate, false);
}

TEST_P(NoteSyncPass, DeletionsOnEitherSide) {
  remote(lunchNote, "hello");
  a.incoming();
  // Removed remotely while unchanged here: the document goes.
  b.pullFrom(a);
  b.peer.engine->remove(sharing::sync::NoteMapping::recordId(lunchNote));
  a.pullFrom(b);
  EXPECT_EQ(a.incoming(), counts(0, 1, 0, 0, 0));
  EXPECT_EQ(local("Description.md"), std::nullopt);
  EXPECT_EQ(entry(lunchNote), std::nullopt);
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));  // nothing left to remove: not counted

  NoteAddress other{"e1", "other.md"};
  remote(other, "o");
  a.incoming();
  a.tree.events()->folder("Lunch")->document("other.md")->remove();
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 0));  // withdrawn
  EXPECT_EQ(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId(other)), nullptr);
}

// An "Events" folder that went away (moved or renamed) would read as no notes at all: while it
// is away no pass withdraws, writes or removes anything, nor makes a new one; once it is back,
// syncing goes on from where it was.
TEST_P(NoteSyncPass, AnEventsFolderThatWentAwayChangesNothingUntilItIsBack) {
  a.tree.put("Events/Lunch/A.md", "mine");
  remote(lunchNote, "hello");
  a.incoming();
  a.full();
  b.pullFrom(a);
  const auto kept = a.tree.files();
  const std::string events = a.tree.rootPath() + "/Events", aside = a.tree.outsidePath() + "/Events";
  if (GetParam() == TreeKind::Disk) {
    std::filesystem::rename(events, aside);
  } else {
    a.tree.events()->remove();
  }
  // Meanwhile the other device adds a note and removes one.
  remote({"e1", "B.md"}, "b");
  b.peer.engine->remove(sharing::sync::NoteMapping::recordId(lunchNote));
  a.pullFrom(b);

  EXPECT_FALSE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(a.full(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(a.tree.location()->events(false), nullptr);
  EXPECT_NE(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})), nullptr);

  if (GetParam() == TreeKind::Disk) {
    std::filesystem::rename(aside, events);
  } else {
    for (const auto& [path, text] : kept) a.tree.put(path, text);
  }
  EXPECT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_EQ(a.incoming(), counts(1, 1, 0, 0, 0));
  EXPECT_EQ(a.full(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(local("A.md"), "mine");
  EXPECT_EQ(local("B.md"), "b");
  EXPECT_EQ(local("Description.md"), std::nullopt);
  EXPECT_NE(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})), nullptr);
}

TEST_P(NoteSyncPass, ConcurrentEditsMergeOrKeepBoth) {
  remote(lunchNote, "1\n2\n3\n4\n");
  a.incoming();
  a.tree.put("Events/Lunch/Description.md", "1\nmine\n3\n4\n");
  remote(lunchNote, "1\n2\n3\ntheirs\n", fingerprint("1\n2\n3\n4\n"));
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(local("Description.md"), "1\nmine\n3\n4\n");
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 1));
  EXPECT_EQ(local("Description.md"), "1\nmine\n3\ntheirs\n");

  // Without a usable base both versions stay: the local one in a conflict copy.
  NoteAddress plan{"e1", "Plan.md"};
  a.tree.put("Events/Lunch/Plan.md", "local plan");
  a.tree.put("Events/Lunch/Plan (conflict).md", "taken");
  remote(plan, "remote plan");
  EXPECT_EQ(a.full().conflicts, 1);
  EXPECT_EQ(local("Plan.md"), "remote plan");
  EXPECT_EQ(local("Plan (conflict 2).md"), "local plan");
  EXPECT_EQ(local("Plan (conflict).md"), "taken");

  NoteAddress text{"e1", "notes.txt"};
  a.tree.put("Events/Lunch/notes.txt", "mine");
  remote(text, "theirs");
  a.full();  // a recorded note at a path the walk leaves out is still reconciled
  EXPECT_EQ(local("notes.txt (conflict).md"), "mine");
  EXPECT_EQ(local("notes.txt"), "theirs");
}

// The other device's history of a note is taken in here; the other device then writes again
// from an earlier version of it, as a device restored from a copy of its vault does. Its version
// is a concurrent edit: kept apart by the incoming pass, merged by the full check against the
// version both came from, with every line of both. Versions that lead back to the one agreed
// here, and only those, are written plainly.
TEST_P(NoteSyncPass, ARemoteVersionMadeWithoutTheAgreedTextNeverReplacesIt) {
  const NoteAddress agenda{"e1", "agenda.md"};
  remote(agenda, "Soup\n");
  remote(agenda, "Soup\nBread\n", fingerprint("Soup\n"));
  remote(agenda, "Soup\nBread\nCheese\n", fingerprint("Soup\nBread\n"));
  EXPECT_EQ(a.incoming(), counts(1, 0, 0, 0, 0));
  remote(agenda, "Soup\nTea\n", fingerprint("Soup\n"));
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(local("agenda.md"), "Soup\nBread\nCheese\n");
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 1));
  const auto merged = local("agenda.md").value_or("");
  for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n"})
    EXPECT_NE(merged.find(line), std::string::npos) << line << " in " << merged;
  auto record = a.peer.engine->state().record(sharing::sync::NoteMapping::recordId(agenda));
  EXPECT_EQ(sharing::sync::NoteMapping::rebuild(*record)->body, merged);
  // A version made from the merged one, once the other device took it in, is a later edit of it.
  b.pullFrom(a);
  remote(agenda, merged + "Fruit\n", fingerprint(merged));
  EXPECT_EQ(a.incoming(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(local("agenda.md"), merged + "Fruit\n");

  // Edited twice on the other device between two runs here: the last version leads back to the
  // one agreed through the one between, and is written as it is.
  const NoteAddress plan{"e1", "plan.md"};
  remote(plan, "1\n2\n3\n");
  a.incoming();
  b.sync->publish(*b.peer.engine, plan, "1\ntwo\n3\n", fingerprint("1\n2\n3\n"));
  remote(plan, "1\ntwo\n3\nfour\n", fingerprint("1\ntwo\n3\n"));
  EXPECT_EQ(a.incoming(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(local("plan.md"), "1\ntwo\n3\nfour\n");

  // Made from a version whose text no lane holds: both versions stay.
  const NoteAddress guests{"e1", "guests.md"};
  remote(guests, "Ann\nBob\n");
  a.incoming();
  remote(guests, "Ann\nCid\n", fingerprint("Ann\n"));
  EXPECT_EQ(a.incoming(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(a.full(), counts(0, 0, 0, 1, 0));
  EXPECT_EQ(local("guests.md"), "Ann\nCid\n");
  EXPECT_EQ(local("guests (conflict).md"), "Ann\nBob\n");

  // The fork meets a local edit here: merged against the version both came from, not against
  // the agreed text, whose lines the remote version never saw.
  const NoteAddress menu{"e1", "menu.md"};
  remote(menu, "Soup\n");
  remote(menu, "Soup\nBread\n", fingerprint("Soup\n"));
  remote(menu, "Soup\nBread\nCheese\n", fingerprint("Soup\nBread\n"));
  a.incoming();
  a.tree.put("Events/Lunch/menu.md", "Jam\nSoup\nBread\nCheese\n");
  remote(menu, "Soup\nTea\n", fingerprint("Soup\n"));
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 1));
  const auto both = local("menu.md").value_or("");
  for (const char* line : {"Jam\n", "Soup\n", "Bread\n", "Cheese\n", "Tea\n"})
    EXPECT_NE(both.find(line), std::string::npos) << line << " in " << both;
}

TEST_P(NoteSyncPass, TextFormLedgerEntriesAreConverted) {
  remote(lunchNote, std::string(64, 'a'));
  a.tree.put("Events/Lunch/Description.md", std::string(64, 'a'));
  // An entry written by an earlier version: the note's text itself, here 64 hex digits.
  a.ledgerTree->root()
      ->makeFolder("Ledgers")
      ->makeDocument(a.peer.engine->calendarId() + ".json")
      ->write(R"({"note:e1:Description.md":")" + std::string(64, 'a') + R"("})");
  a.tree.put("Events/Lunch/Description.md", "edited");
  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 0));  // a local edit of the agreed text, published
  auto saved = entry(lunchNote);
  EXPECT_EQ(saved->madeFromText, std::string(64, 'a'));
  EXPECT_EQ(saved->madeFrom, fingerprint(std::string(64, 'a')));
}

TEST_P(NoteSyncPass, HostilePeerPathsAreRefusedAndNothingLeavesTheFolder) {
  a.tree.put("Events/Lunch/Description.md", "mine");
  a.tree.put("top.md", "root");
  auto before = a.tree.everything();
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "a/";
  const std::vector<std::string> paths = {
      "../x.md",     "../../top.md",     "/etc/passwd",          ".", "..", "a//b", "a/../../x",
      deep + "x.md", ".vostrelle-event", std::string("n\0ul", 4)};
  for (const auto& path : paths) remote({"e1", path}, "evil");
  // A title that would name the events folder's parent.
  a.event("e2", "..");
  remote({"e2", "x.md"}, "fine");
  auto summary = a.incoming() + a.full();
  EXPECT_EQ(summary.refused, 2 * static_cast<int>(paths.size()));
  auto after = a.tree.everything();
  for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  for (const auto& [path, text] : after) {
    if (before.count(path) || path.ends_with("Events/Lunch/.vostrelle-event")) continue;
    EXPECT_NE(path.find("Events/__"), std::string::npos) << path;
  }
  EXPECT_EQ(a.tree.get("Events/__/x.md"), "fine");
}

TEST_P(NoteSyncPass, PrivacyFollowsTheRecord) {
  remote(lunchNote, "secret");
  auto id = sharing::sync::NoteMapping::recordId(lunchNote);
  sharing::sync::FieldChanges changes;
  changes.put(sharing::sync::SharedField::NOTE_PRIVATE,
              sharing::sync::SharedValue(sharing::sync::SharedValue::Flag{true}));
  b.peer.engine->edit(id, changes);
  a.pullFrom(b);
  a.incoming();
  EXPECT_TRUE(a.privacy->isPrivate(lunchNote));
  a.tree.put("Events/Lunch/Description.md", "still secret");
  a.full();
  auto note = sharing::sync::NoteMapping::rebuild(*a.peer.engine->state().record(id));
  EXPECT_TRUE(note->isPrivate);
}

// A lane store in memory that tells which appends waited for a commit, and what had been
// written of the ledgers when each commit came.
class GroupingLaneStore final : public sharing::sync::LaneStore {
 public:
  std::function<int()> ledgerWrites;
  int appendsAlone = 0, appendsDeferred = 0;
  std::vector<int> commits;  // the ledger writes made before each commit that held appends

  const std::string& calendarId() const override { return inner_.calendarId(); }
  bool canCompact() const override { return true; }
  std::vector<sharing::sync::LaneEnvelope> all() const override { return inner_.all(); }
  void append(const sharing::sync::LaneEnvelope& envelope) override {
    inner_.append(envelope);
    ++(deferring_ ? pending_ : appendsAlone);
  }
  bool appendIfNew(const sharing::sync::LaneEnvelope& envelope) override {
    return inner_.appendIfNew(envelope);
  }
  std::optional<sharing::sync::LaneBase> baseOf(const std::string& lane) const override {
    return inner_.baseOf(lane);
  }
  void compactTo(const sharing::sync::LaneBases& bases) override { inner_.compactTo(bases); }
  sharing::sync::LaneMarks highWaterMarks() const override { return inner_.highWaterMarks(); }
  std::int32_t nextSeq(const std::string& lane) const override { return inner_.nextSeq(lane); }
  std::vector<sharing::sync::LaneEnvelope> opsSince(const sharing::sync::LaneMarks& marks) const override {
    return inner_.opsSince(marks);
  }
  void startAt(const std::string& lane, const sharing::sync::LaneBase& base) override {
    inner_.startAt(lane, base);
  }
  void truncate(const std::string& lane) override { inner_.truncate(lane); }
  void deferAppends() override { deferring_ = true; }
  void commitAppends() override {
    deferring_ = false;
    if (pending_ == 0) return;
    appendsDeferred += std::exchange(pending_, 0);
    commits.push_back(ledgerWrites());
  }

 private:
  sharing::sync::InMemoryLaneStore inner_{"cal-1"};
  bool deferring_ = false;
  int pending_ = 0;
};

// What a full check publishes and withdraws is stored together, in one commit, before the
// ledger that counts it is written.
TEST(NoteSyncDurability, WhatAPassPublishesIsCommittedOnceBeforeTheLedger) {
  auto lanes = std::make_shared<GroupingLaneStore>();
  NotesDevice a{0, TreeKind::Disk, NativeFiles::system(), lanes};
  lanes->ledgerWrites = [&a] { return a.ledgerBlob->writes; };
  a.event("e1", "Lunch");
  for (const char* name : {"a.md", "b.md", "c.md"}) a.tree.put(std::string("Events/Lunch/") + name, name);
  const int alone = lanes->appendsAlone;
  const int first = a.ledgerBlob->writes;
  EXPECT_EQ(a.full().published, 3);
  EXPECT_EQ(lanes->appendsAlone, alone);
  EXPECT_EQ(lanes->appendsDeferred, 3);
  EXPECT_EQ(lanes->commits, std::vector<int>{first});
  EXPECT_GT(a.ledgerBlob->writes, first);
  // A note edited and one withdrawn.
  a.tree.put("Events/Lunch/a.md", "a, edited");
  std::filesystem::remove(a.tree.rootPath() + "/Events/Lunch/b.md");
  const int second = a.ledgerBlob->writes;
  EXPECT_EQ(a.full().published, 2);
  EXPECT_EQ(lanes->appendsAlone, alone);
  EXPECT_EQ(lanes->appendsDeferred, 5);
  EXPECT_EQ(lanes->commits, (std::vector<int>{first, second}));
}

INSTANTIATE_TEST_SUITE_P(Trees, NoteSyncPass, ::testing::Values(TreeKind::Memory, TreeKind::Disk),
                         [](const auto& param) { return testing::kindName(param.param); });

// Faults of the disk: a conflict copy that does not land, and a note edited by the user while
// the pass runs.
class NoteSyncFaults : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  void SetUp() override {
    a.event("e1", "Lunch");
    b.pullFrom(a);
  }
  // Lunch holds A.md and Plan.md in step; then Plan.md changes on b and a takes the record in.
  // Answers a's events folder.
  std::string planChangedRemotely() {
    a.tree.put("Events/Lunch/A.md", "first");
    a.tree.put("Events/Lunch/Plan.md", "plan v1");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2", fingerprint("plan v1"));
    a.pullFrom(b);
    return a.tree.rootPath() + "/Events";
  }
};

// With the "Events" folder last in step remembered: another one that holds none of the ledger's
// event folders (a drive unmounted shows the folder beneath it) is left alone as a missing one
// would be, and so is one at a start with nothing remembered; one that holds them (the notes
// folder copied or moved) holds notes of the same events and is remembered from then on, its
// notes taken as at a first sync (a stale copy's text is never taken for an edit); and event
// folders deleted in the one last in step are withdrawn as ever.
TEST_F(NoteSyncFaults, AnEventsFolderOtherThanTheOneInStepWithdrawsNothingUnlessItHoldsTheNotes) {
  using Identity = NotesLocation::FolderIdentity;
  using Recalled = NoteSync::FolderMemory::Recalled;
  std::optional<Identity> kept;
  bool remembered = true;
  const NoteSync::FolderMemory memory{[&]() -> std::optional<Recalled> {
                                        if (!remembered) return std::nullopt;
                                        return kept ? std::optional(Recalled{kept, true}) : std::nullopt;
                                      },
                                      [&](const std::optional<Identity>& identity) { kept = identity; }};
  a.sync->rememberFolderWith(memory);
  const std::string events = a.tree.rootPath() + "/Events", aside = a.tree.outsidePath() + "/Events";
  a.tree.put("Events/Lunch/A.md", "mine");
  EXPECT_EQ(a.full().published, 1);
  ASSERT_TRUE(kept);
  const auto recorded = [&] {
    return a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})) != nullptr;
  };

  std::filesystem::rename(events, aside);
  std::filesystem::create_directory(events);
  const auto check = a.sync->checkFolder(*a.peer.engine);
  EXPECT_FALSE(check.usable);
  EXPECT_EQ(check.problem,
            events + " is not the folder the notes were in step with and holds none of their event folders");
  EXPECT_EQ(a.full(), NoteSyncSummary{});
  EXPECT_TRUE(recorded());
  std::filesystem::remove(events);
  std::filesystem::rename(aside, events);
  EXPECT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);

  // A copy put in its place: the same notes.
  const Identity before = *kept;
  std::filesystem::copy(events, aside, std::filesystem::copy_options::recursive);
  std::filesystem::rename(events, a.tree.outsidePath() + "/Events.old");
  std::filesystem::rename(aside, events);
  EXPECT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_NE(*kept, before);
  EXPECT_EQ(a.full(), NoteSyncSummary{});
  EXPECT_TRUE(recorded());

  a.tree.events()->folder("Lunch")->remove();
  EXPECT_EQ(a.full().published, 1);
  EXPECT_FALSE(recorded());

  // A stale copy put in its place: its text is not taken for an edit and shared over the newer.
  a.tree.put("Events/Lunch/A.md", "mine");
  EXPECT_EQ(a.full().published, 1);
  std::filesystem::copy(events, aside, std::filesystem::copy_options::recursive);
  for (const char* text : {"mine, edited", "mine, edited twice"}) {
    a.tree.put("Events/Lunch/A.md", text);
    EXPECT_EQ(a.full().published, 1);
  }
  std::filesystem::remove_all(events);
  std::filesystem::rename(aside, events);
  EXPECT_EQ(a.full().published, 0);
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "mine, edited twice");
  EXPECT_EQ(a.tree.get("Events/Lunch/A (conflict).md"), "mine");

  // Nothing remembered, as at the first start of a version that kept none: an "Events" that
  // holds none of the event folders is not taken, one that holds them is.
  remembered = false;
  a.restart();
  a.sync->rememberFolderWith(memory);
  std::filesystem::rename(events, aside);
  std::filesystem::create_directory(events);
  EXPECT_FALSE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_EQ(a.full(), NoteSyncSummary{});
  EXPECT_TRUE(recorded());
  std::filesystem::remove(events);
  std::filesystem::rename(aside, events);
  EXPECT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_EQ(a.full(), NoteSyncSummary{});
}

// "Events" swapped for an empty folder while a check runs: the notes it could not read then are
// not withdrawn, as they would not be had the folder gone.
TEST_F(NoteSyncFaults, AnEventsFolderSwappedDuringACheckWithdrawsNothing) {
  a.event("e2", "Trip");
  a.tree.put("Events/Lunch/A.md", "lunch");
  a.tree.put("Events/Trip/B.md", "trip");
  EXPECT_EQ(a.full().published, 2);
  const std::string events = a.tree.rootPath() + "/Events";
  bool swapped = false;
  files->beforeRead = [&](const std::string& path) {
    if (swapped || path != events + "/Lunch/A.md") return;
    swapped = true;
    std::filesystem::rename(events, a.tree.outsidePath() + "/Events");
    std::filesystem::create_directory(events);
  };
  a.full();
  files->beforeRead = nullptr;
  ASSERT_TRUE(swapped);
  for (const char* path : {"A.md", "B.md"}) {
    const std::string event = path == std::string("A.md") ? "e1" : "e2";
    EXPECT_NE(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({event, path})), nullptr)
        << path;
  }
}

TEST_F(NoteSyncFaults, AConflictCopyThatCannotBeWrittenKeepsTheLocalText) {
  a.tree.put("Events/Lunch/Plan.md", "local plan");
  b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "remote plan", "");
  a.pullFrom(b);
  files->failAll = true;
  auto summary = a.full();
  EXPECT_EQ(summary.conflicts, 0);
  EXPECT_GE(summary.failed, 1);
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "local plan");
  files->failAll = false;
  EXPECT_EQ(a.full().conflicts, 1);
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan (conflict).md"), "local plan");
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "remote plan");
}

// A remote note for an event without a folder: the claim and each note are written once, with
// their text, never as an empty file first.
TEST_F(NoteSyncFaults, EachFileOfIncomingNotesIsWrittenOnce) {
  b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "about lunch", "");
  b.sync->publish(*b.peer.engine, {"e1", "2026-12-14 -- 2026-12-14/Plan.md"}, "the plan", "");
  a.pullFrom(b);
  EXPECT_EQ(a.incoming().written, 2);
  const std::string lunch = a.tree.rootPath() + "/Events/Lunch/";
  EXPECT_EQ(files->written,
            (std::vector<std::string>{lunch + std::string(EventNotesStore::kClaimFile),
                                      lunch + "Description.md", lunch + "2026-12-14 -- 2026-12-14/Plan.md"}));
  EXPECT_EQ(a.tree.get("Events/Lunch/Description.md"), "about lunch");
  EXPECT_EQ(a.tree.get("Events/Lunch/2026-12-14 -- 2026-12-14/Plan.md"), "the plan");
}

// The new notes an incoming pass writes are staged beside their paths, then made durable
// together: one sync of the notes folder for their contents, each put in its place, one sync for
// their names, and only then the ledger that names their versions is saved. The claims of two
// new folders wait for the first of those syncs, before any note is put in place.
TEST_F(NoteSyncFaults, IncomingNotesAreMadeDurableByOneSyncBeforeTheLedger) {
  a.event("e2", "Trip");
  b.pullFrom(a);
  for (const char* name : {"Description.md", "Plan.md", "Menu.md"})
    b.sync->publish(*b.peer.engine, {"e1", name}, std::string("text of ") + name, "");
  b.sync->publish(*b.peer.engine, {"e2", "Plan.md"}, "trip plan", "");
  a.pullFrom(b);
  files->written.clear();
  int ledgerAtSync = -1;
  std::vector<std::size_t> writtenAtSync;
  files->onSync = [&] {
    ledgerAtSync = a.ledgerBlob->writes;
    writtenAtSync.push_back(files->written.size());
  };
  const int before = a.ledgerBlob->writes;
  EXPECT_EQ(a.incoming().written, 4);
  EXPECT_EQ(files->syncs, 2);
  EXPECT_EQ(ledgerAtSync, before);
  EXPECT_GT(a.ledgerBlob->writes, before);
  // Every file waited for the syncs, all of them written before the first.
  std::vector<std::string> claims, notes;
  for (const auto& path : files->written)
    (path.ends_with(EventNotesStore::kClaimFile) ? claims : notes).push_back(path);
  EXPECT_EQ(claims.size(), 2u);
  EXPECT_EQ(notes.size(), 4u);
  EXPECT_EQ(files->writtenUnsynced, files->written);
  EXPECT_EQ(writtenAtSync, (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(a.tree.get("Events/Lunch/Menu.md"), "text of Menu.md");
  EXPECT_EQ(a.tree.get("Events/Trip/Plan.md"), "trip plan");
}

// What an incoming pass reads from disk: the claim of each event folder that was there once,
// however many notes it writes there and however often it looks for the folder of an event that
// has none; the claim of the folder it makes once more, when it looks for others claiming it;
// and each new note at its path once, for what is there before (where its folder was), never
// where it waited nor once put there, where the stamp of the file written tells that it holds
// its text. A lookup re-uses what it found earlier in the pass while it checks out.
TEST_F(NoteSyncFaults, AnIncomingPassReadsEachClaimAndNoteOnce) {
  a.event("e2", "Trip");
  a.event("e3", "Dinner");
  b.pullFrom(a);
  b.sync->publish(*b.peer.engine, {"e1", "First.md"}, "first lunch", "");
  b.sync->publish(*b.peer.engine, {"e2", "First.md"}, "first trip", "");
  a.pullFrom(b);
  EXPECT_EQ(a.incoming().written, 2);
  const std::string events = a.tree.rootPath() + "/Events/";
  const std::string claim(EventNotesStore::kClaimFile);
  std::map<std::string, int> expected{
      {events + "Lunch/" + claim, 1}, {events + "Trip/" + claim, 1}, {events + "Dinner/" + claim, 2}};
  for (const auto& [event, title] : {std::pair{"e1", "Lunch"}, {"e2", "Trip"}, {"e3", "Dinner"}}) {
    for (int n = 0; n < 5; ++n) {
      const std::string path = std::string(title) + "/Note " + std::to_string(n) + ".md";
      b.sync->publish(*b.peer.engine, {event, "Note " + std::to_string(n) + ".md"}, "text", "");
      if (path != "Dinner/Note 0.md") expected[events + path + " before"] = 1;
    }
  }
  a.pullFrom(b);
  std::map<std::string, int> reads;
  const int syncs = files->syncs;
  files->beforeRead = [&](const std::string& path) {
    ++reads[path.ends_with(".md") ? path + (files->syncs > syncs ? " placed" : " before") : path];
  };
  EXPECT_EQ(a.incoming().written, 15);
  files->beforeRead = nullptr;
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(a.tree.get("Events/Dinner/Note 4.md"), "text");
}

// More events than a pass holds folders for at once, a new note each: once put in place, none
// is read back, as the folder of each is looked up again before its note is taken for written.
TEST_F(NoteSyncFaults, NotesPutInPlaceForManyEventsAreNotReadBack) {
  for (int n = 0; n < 12; ++n) a.event("many-" + std::to_string(n), "Event " + std::to_string(n));
  b.pullFrom(a);
  for (int n = 0; n < 12; ++n)
    b.sync->publish(*b.peer.engine, {"many-" + std::to_string(n), "Note.md"}, "note " + std::to_string(n),
                    "");
  a.pullFrom(b);
  int placedReads = 0;
  const int syncs = files->syncs;
  files->beforeRead = [&](const std::string& path) {
    if (path.ends_with("/Note.md") && files->syncs > syncs) ++placedReads;
  };
  EXPECT_EQ(a.incoming().written, 12);
  files->beforeRead = nullptr;
  EXPECT_EQ(placedReads, 0);
  for (int n = 0; n < 12; ++n)
    EXPECT_EQ(a.tree.get("Events/Event " + std::to_string(n) + "/Note.md"), "note " + std::to_string(n));
}

// A claim read earlier in a pass is read again once its file changed: a folder that came to
// claim an event mid-pass is that event's folder, and takes its notes.
TEST_F(NoteSyncFaults, AClaimChangedDuringAPassIsReadAgain) {
  a.event("e0", "Alpha");
  a.event("e2", "Trip");
  b.pullFrom(a);
  a.tree.put("Events/Journey/Old.md", "old notes");
  a.tree.put("Events/Journey/" + std::string(EventNotesStore::kClaimFile), EventNotesStore::claimText("e99"));
  a.tree.put("Events/Lunch/" + std::string(EventNotesStore::kClaimFile), EventNotesStore::claimText("e1"));
  // In the order the pass visits them: Alpha's note (looking for its folder reads every claim),
  // then Lunch's, then Trip's.
  b.sync->publish(*b.peer.engine, {"e0", "A.md"}, "alpha", "");
  b.sync->publish(*b.peer.engine, {"e1", "B.md"}, "lunch", "");
  b.sync->publish(*b.peer.engine, {"e2", "C.md"}, "trip", "");
  a.pullFrom(b);
  const std::string journey = a.tree.rootPath() + "/Events/Journey/";
  bool rewritten = false;
  files->beforeRead = [&](const std::string& path) {
    // Once the pass reads at Lunch, Journey is made Trip's folder, its claim rewritten in place.
    if (rewritten || path != a.tree.rootPath() + "/Events/Lunch/B.md") return;
    rewritten = true;
    std::ofstream(journey + std::string(EventNotesStore::kClaimFile)) << EventNotesStore::claimText("e2");
  };
  EXPECT_EQ(a.incoming().written, 3);
  files->beforeRead = nullptr;
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(a.tree.get("Events/Trip/C.md"), "trip");
  EXPECT_EQ(a.tree.get("Events/Trip/Old.md"), "old notes");
  EXPECT_EQ(a.tree.get("Events/Journey/Old.md"), std::nullopt);
  EXPECT_EQ(a.tree.get("Events/Trip (2)/C.md"), std::nullopt);
}

// An incoming pass with a note changed, one new in a folder that is there and one of an event
// without a folder. The machine stops at any write of the pass, or at the save of the ledger,
// or just after the pass; what the notes folder had not made durable is gone, or every name made
// lasts with only the contents synced before it. After a restart the next passes write the
// remote versions, and publish, withdraw and keep aside nothing.
struct CrashedIncoming {
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  const std::map<std::string, std::string> expected = {{"Events/Lunch/Description.md", "about"},
                                                       {"Events/Lunch/Plan.md", "plan v2"},
                                                       {"Events/Lunch/New.md", "new"},
                                                       {"Events/Trip/Description.md", "trip"}};

  explicit CrashedIncoming(bool keepNames) {
    files->crashKeepsNames = keepNames;
    a.event("e1", "Lunch");
    a.event("e2", "Trip");
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v1", "");
    b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "about", "");
    a.pullFrom(b);
    EXPECT_EQ(a.incoming().written, 2);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2", fingerprint("plan v1"));
    b.sync->publish(*b.peer.engine, {"e1", "New.md"}, "new", "");
    b.sync->publish(*b.peer.engine, {"e2", "Description.md"}, "trip", "");
    a.pullFrom(b);
    files->changes = 0;
  }

  void expectNothingLost(const std::string& when) {
    a.incoming();
    const auto full = a.full();
    EXPECT_EQ(full.published, 0) << when;
    EXPECT_EQ(full.conflicts, 0) << when;
    std::map<std::string, std::string> notes;
    // Staged files a stop left are removed by a later full check, once they are an hour old.
    for (const auto& [path, text] : a.tree.files()) {
      if (!path.ends_with(EventNotesStore::kClaimFile) && path.find(".tmp.") == std::string::npos)
        notes[path] = text;
    }
    EXPECT_EQ(notes, expected) << when;
    const auto state = a.peer.engine->state();
    for (const char* id :
         {"note:e1:Description.md", "note:e1:Plan.md", "note:e1:New.md", "note:e2:Description.md"}) {
      const auto record = state.record(id);
      EXPECT_TRUE(record && !record->isDeleted()) << when << ": " << id;
    }
  }
};

// Makes a fresh scenario (`make`) for each change of the notes folder its pass makes, `changes`
// of them, and one more for its ledger's save, and stops the machine there; after the crash and
// a restart, `check` looks at what is left.
template <typename Make, typename Pass, typename Check>
void stopAtEachChange(int changes, const Make& make, const Pass& pass, const Check& check) {
  for (int n = 1; n <= changes + 1; ++n) {
    auto s = make();
    if (n <= changes) {
      s->files->stopAt = n;
    } else {
      s->a.ledgerBlob->stopAt = s->a.ledgerBlob->writes + 1;
    }
    EXPECT_THROW(pass(*s), testing::Stopped) << n;
    s->files->stopAt = 0;
    s->a.ledgerBlob->stopAt = 0;
    s->files->crash();
    s->a.restart();
    check(*s, "stopped at change " + std::to_string(n));
  }
}

TEST(NoteSyncCrash, AStopAtAnyWriteOfAnIncomingPassLosesAndWithdrawsNothing) {
  for (const bool keepNames : {false, true}) {
    SCOPED_TRACE(keepNames ? "names last" : "names go");
    int changes = 0;
    {
      CrashedIncoming clean(keepNames);
      EXPECT_EQ(clean.a.incoming().written, 3);
      changes = clean.files->changes;
      clean.files->crash();
      clean.a.restart();
      clean.expectNothingLost("after the pass");
    }
    ASSERT_GT(changes, 3);
    stopAtEachChange(
        changes, [&] { return std::make_unique<CrashedIncoming>(keepNames); },
        [](CrashedIncoming& s) { s.a.incoming(); },
        [](CrashedIncoming& s, const std::string& when) { s.expectNothingLost(when); });
  }
}

// A pass that makes event folders for two events of one title and takes a folder without a
// claim for a third, writing a remote note into each; the claims wait for the pass's sync. The
// machine stops at any write of the pass, or at the save of the ledger; a crash then keeps what
// was synced, and either nothing else or every name made with only the contents synced before
// it. After a restart, with the first event renamed, the next passes leave each note in the one
// folder that claims its event and record each once under it: no folder that lost its claim is
// taken for another event, no event gets a second folder, and nothing is kept apart as a
// conflict. (A folder left empty, with no claim, holds nothing to mistake.)
struct CrashedClaims {
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  const bool fullCheck;
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"e1", {{"Plan.md", "first lunch plan"}}},
      {"e2", {{"Plan.md", "second lunch plan"}}},
      {"e3", {{"Menu.md", "dinner menu"}, {"Old.md", "old dinner notes"}}}};

  CrashedClaims(bool full, bool keepNames) : fullCheck(full) {
    files->crashKeepsNames = keepNames;
    a.event("e1", "Lunch");
    a.event("e2", "Lunch");
    a.event("e3", "Dinner");
    b.pullFrom(a);
    a.tree.put("Events/Dinner/Old.md", "old dinner notes");
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "first lunch plan", "");
    b.sync->publish(*b.peer.engine, {"e2", "Plan.md"}, "second lunch plan", "");
    b.sync->publish(*b.peer.engine, {"e3", "Menu.md"}, "dinner menu", "");
    a.pullFrom(b);
    files->changes = 0;
  }
  NoteSyncSummary pass() { return fullCheck ? a.full() : a.incoming(); }

  void expectNothingMistaken(const std::string& when) {
    a.event("e1", "Brunch");
    a.incoming();
    EXPECT_EQ(a.full().conflicts, 0) << when;
    // Each event folder by its claim, with the notes in it.
    std::map<std::string, int> folders;
    std::map<std::string, std::map<std::string, std::string>> notes;
    for (const auto& entry : std::filesystem::directory_iterator(a.tree.rootPath() + "/Events")) {
      const std::string name = entry.path().filename().string();
      const auto claim = a.tree.get("Events/" + name + "/" + std::string(EventNotesStore::kClaimFile));
      const auto id = claim ? EventNotesStore::parseClaim(*claim) : std::nullopt;
      if (id) ++folders[*id];
      for (const auto& [path, text] : a.tree.files()) {
        const std::string prefix = "Events/" + name + "/";
        if (!path.starts_with(prefix)) continue;
        const std::string rest = path.substr(prefix.size());
        if (rest == EventNotesStore::kClaimFile || rest.find(".tmp.") != std::string::npos) continue;
        notes[id.value_or("(no claim: " + name + ")")][rest] = text;
      }
    }
    EXPECT_EQ(notes, expected) << when;
    EXPECT_EQ(folders, (std::map<std::string, int>{{"e1", 1}, {"e2", 1}, {"e3", 1}})) << when;
    std::set<std::string> recorded;
    a.peer.engine->state().forEach([&](const sharing::sync::SharedRecord& record) {
      if (record.id().starts_with("note:") && !record.isDeleted()) recorded.insert(record.id());
    });
    EXPECT_EQ(recorded, (std::set<std::string>{"note:e1:Plan.md", "note:e2:Plan.md", "note:e3:Menu.md",
                                               "note:e3:Old.md"}))
        << when;
  }
};

TEST(NoteSyncCrash, AStopAtAnyWriteOfAPassThatClaimsFoldersMistakesNoFolder) {
  for (const bool full : {false, true}) {
    for (const bool keepNames : {false, true}) {
      SCOPED_TRACE(std::string(full ? "full check" : "incoming pass") +
                   (keepNames ? ", names last" : ", names go"));
      int changes = 0;
      {
        CrashedClaims clean(full, keepNames);
        const auto summary = clean.pass();
        EXPECT_EQ(summary.written, 3);
        EXPECT_EQ(summary.failed, 0);
        changes = clean.files->changes;
        clean.files->crash();
        clean.a.restart();
        clean.expectNothingMistaken("after the pass");
      }
      ASSERT_GT(changes, 6);
      stopAtEachChange(
          changes, [&] { return std::make_unique<CrashedClaims>(full, keepNames); },
          [](CrashedClaims& s) { s.pass(); },
          [](CrashedClaims& s, const std::string& when) { s.expectNothingMistaken(when); });
    }
  }
}

// A full check that takes a folder without a claim and publishes the note in it, writing
// nothing: the claim waits for the pass's sync all the same, which comes before the ledger that
// counts the note is saved. After a crash just after the pass, the event renamed, its folder is
// still found by its claim and the note stays recorded.
TEST(NoteSyncCrash, AClaimTakenByAPassIsDurableBeforeItsLedger) {
  auto files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  a.event("e1", "Lunch");
  a.tree.put("Events/Lunch/Plan.md", "plan");
  files->syncs = 0;
  const auto summary = a.full();
  EXPECT_EQ(summary.published, 1);
  EXPECT_EQ(files->syncs, 1);
  files->crash();
  a.restart();
  a.event("e1", "Brunch");
  EXPECT_EQ(a.full().published, 0);
  EXPECT_EQ(a.tree.get("Events/Brunch/Plan.md"), "plan");
  const auto record = a.peer.engine->state().record("note:e1:Plan.md");
  EXPECT_TRUE(record && !record->isDeleted());
}

// The notes a pass writes, and the claims of the folders it makes, are durable before the ledger
// that names them is saved, on every kind of file system: where a sync of the whole file system
// reaches the disk, by that; where it does not (a network file system, or one in user space that
// does not pass it on to its server) or where they lie on another device than the notes folder
// (an "Events" folder mounted there), each file and each folder above it is synced on its own. A
// sync that fails fails the pass: the ledger is not saved, and the next pass brings the notes in
// step.
TEST(NoteSyncDurable, WrittenNotesAreDurableBeforeTheLedgerOnEveryFileSystem) {
  using FileSystem = NativeFiles::FileSystem;
  constexpr std::int64_t kExt4 = 0xEF53, kFuse = 0x65735546, kNfs = 0x6969, kCifs = 0xFF534D42;
  struct Case {
    const char* name;
    FileSystem notes;   // that of the notes folder
    FileSystem events;  // that of "Events" and everything in it
    bool eachOnItsOwn;
  };
  const Case cases[] = {
      {"a local disk", {1, kExt4, ""}, {1, kExt4, ""}, false},
      {"sshfs", {1, kFuse, "fuse.sshfs"}, {1, kFuse, "fuse.sshfs"}, true},
      {"virtiofs", {1, kFuse, "virtiofs"}, {1, kFuse, "virtiofs"}, false},
      {"fuseblk", {1, kFuse, "fuseblk"}, {1, kFuse, "fuseblk"}, false},
      {"NFS", {1, kNfs, ""}, {1, kNfs, ""}, true},
      {"CIFS", {1, kCifs, ""}, {1, kCifs, ""}, true},
      {"\"Events\" mounted from another disk", {1, kExt4, ""}, {2, kExt4, ""}, true},
  };
  for (const auto& [name, notes, events, eachOnItsOwn] : cases) {
    for (const bool syncFails : {false, true}) {
      SCOPED_TRACE(std::string(name) + (syncFails ? ", a sync fails" : ""));
      auto files = std::make_shared<testing::FaultyFiles>();
      NotesDevice a{0, TreeKind::Disk, files};
      NotesDevice b{1, TreeKind::Memory};
      a.event("e1", "Lunch");
      a.event("e2", "Trip");
      b.pullFrom(a);
      a.tree.put("Events/Lunch/Plan.md", "plan v1");
      a.full();
      b.pullFrom(a);
      b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2", fingerprint("plan v1"));
      b.sync->publish(*b.peer.engine, {"e2", "Description.md"}, "trip", "");
      a.pullFrom(b);
      const std::string root = a.tree.rootPath();
      files->fileSystems = [&, notes = notes, events = events](const std::string& path) {
        return std::optional<FileSystem>(path.starts_with(root + "/Events") ? events : notes);
      };
      files->syncedFiles.clear();
      files->fileSyncsFail = syncFails;
      const int ledger = a.ledgerBlob->writes;
      std::set<std::string> afterLedger;
      files->onStep = [&](const std::string& path) {
        if (a.ledgerBlob->writes > ledger) afterLedger.insert(path);
      };
      if (syncFails && eachOnItsOwn) {
        EXPECT_THROW(a.incoming(), StateError);
        EXPECT_EQ(a.ledgerBlob->writes, ledger);
        files->fileSyncsFail = false;
      }
      EXPECT_EQ(a.incoming().written, 2);
      EXPECT_GT(a.ledgerBlob->writes, ledger);
      const std::set<std::string> synced(files->syncedFiles.begin(), files->syncedFiles.end());
      const std::string at = root + "/Events";
      for (const std::string& path :
           {at + "/Lunch/Plan.md", at + "/Trip/Description.md",
            at + "/Trip/" + std::string(EventNotesStore::kClaimFile), at + "/Lunch", at + "/Trip", at}) {
        EXPECT_EQ(synced.count(path) > 0, eachOnItsOwn) << path;
        EXPECT_EQ(afterLedger.count(path), 0U) << path;
      }
      EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2");
      EXPECT_EQ(a.tree.get("Events/Trip/Description.md"), "trip");
    }
  }
}

// The kinds of file system on which a sync of the whole file system is taken to reach the disk.
TEST(NoteSyncDurable, WhereASyncOfTheWholeFileSystemReachesTheDisk) {
  struct Case {
    std::int64_t kind;
    const char* type;
    bool reaches;
  };
  const Case cases[] = {{0xEF53, "", true},
                        {0x9123683E, "", true},
                        {0x01021994, "", true},
                        {0x65735546, "fuse.sshfs", false},
                        {0x65735546, "", false},
                        {0x65735546, "virtiofs", true},
                        {0x65735546, "fuseblk", true},
                        {0x6969, "", false},
                        {0x517B, "", false},
                        {0xFF534D42, "", false},
                        {0xFE534D42, "", false},
                        {0x01021997, "", false},
                        {0x00C36400, "", false}};
  for (const auto& [kind, type, reaches] : cases)
    EXPECT_EQ(NativeFiles::syncReachesDisk({1, kind, type}), reaches) << std::hex << kind << " " << type;
}

// The user saves over a note the incoming pass is writing: right after the pass read it, or
// while the pass makes its writes durable, before the new text is put in place. The save stays,
// the pass counts the note as not written, and the full check merges both.
TEST_F(NoteSyncFaults, AnEditBetweenReadingAndWritingIsNotOverwritten) {
  b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "v1", "");
  a.pullFrom(b);
  a.incoming();
  const std::string path = a.tree.rootPath() + "/Events/Lunch/Description.md";
  for (const bool atSync : {false, true}) {
    SCOPED_TRACE(atSync ? "while the pass syncs" : "after the pass read it");
    a.tree.put("Events/Lunch/Description.md", "v1");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "v2", fingerprint("v1"));
    a.pullFrom(b);
    int reads = 0;
    bool saved = false;
    const auto save = [&] {
      if (!saved) std::ofstream(path) << "typed meanwhile";
      saved = true;
    };
    if (atSync) {
      files->onSync = save;
    } else {
      files->beforeRead = [&](const std::string& read) {
        if (read == path && ++reads == 2) save();
      };
    }
    auto summary = a.incoming();
    files->beforeRead = nullptr;
    files->onSync = nullptr;
    EXPECT_TRUE(saved);
    EXPECT_EQ(summary.written, 0);
    EXPECT_EQ(a.tree.get("Events/Lunch/Description.md"), "typed meanwhile");
    a.full();
    auto merged = a.tree.get("Events/Lunch/Description.md").value_or("");
    EXPECT_NE(merged.find("typed meanwhile"), std::string::npos);
    EXPECT_NE(merged.find("v2"), std::string::npos);
  }
}

// The user saves the note a pass is writing over or removing, or a new note at the path a pass
// is writing to, at any step of that write or removal that asks the system about the note or a
// file beside it: by an editor's rename of a file of its own over the note, or by writing into
// the note in place, or by opening it for writing and writing through that descriptor only once
// the pass is over. For each way a pass writes or removes a note, the saved text is never lost:
// once the next full checks have run it is in the note, merged into it, or in a conflict copy
// beside it. The same where the file system cannot swap two entries in one step.
struct SavedDuringAWrite {
  struct Way {
    const char* name;
    bool full;
    // Leaves the device with one decision to carry out at Lunch/Plan.md.
    std::function<void(NotesDevice& a, NotesDevice& b)> prepare;
  };
  enum class Save { ByRename, InPlace, ThroughADescriptor };

  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  const Way& way;
  std::string note;
  int writing = -1;  // the descriptor a save writes through after the pass

  SavedDuringAWrite(const Way& w, bool exchanges) : way(w) {
    files->exchanges = exchanges;
    a.event("e1", "Lunch");
    b.pullFrom(a);
    way.prepare(a, b);
    note = a.tree.rootPath() + "/Events/Lunch/Plan.md";
  }
  // The steps of the pass at the note or beside it (a file named after it), counted from 1.
  void saveAt(int step, Save save, int& steps) {
    files->onStep = [this, step, save, &steps](const std::string& path) {
      const auto name = std::filesystem::path(path).filename().string();
      if (path.find("/Events/Lunch") == std::string::npos || name.find("Plan") == std::string::npos) return;
      if (++steps != step) return;
      std::string text;
      if (std::ifstream in{note, std::ios::binary}) text.assign(std::istreambuf_iterator<char>(in), {});
      text += "typed\n";
      if (save == Save::ThroughADescriptor) {
        writing = ::open(note.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      } else if (save == Save::InPlace) {
        std::ofstream(note, std::ios::binary | std::ios::trunc) << text;
      } else {
        std::ofstream(note + ".saving", std::ios::binary) << text;
        std::filesystem::rename(note + ".saving", note);
      }
    };
  }
  void pass() { way.full ? a.full() : a.incoming(); }
  // Whether a note of Lunch holds the saved line, once the full checks took everything up.
  bool kept() {
    files->onStep = nullptr;
    if (writing >= 0) {
      const std::string typed = "typed\n";
      EXPECT_EQ(::write(writing, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      ::close(writing);
    }
    a.full();
    a.full();
    for (const auto& [path, text] : a.tree.files()) {
      const auto name = std::filesystem::path(path).filename().string();
      if (path.starts_with("Events/Lunch/") && !name.starts_with(".") &&
          text.find("typed\n") != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST(NoteSyncSave, ASaveAtAnyStepOfAWriteOrRemovalOfANoteIsKept) {
  using Way = SavedDuringAWrite::Way;
  const auto inStep = [](NotesDevice& a, NotesDevice& b, const std::string& local,
                         const std::string& remote) {
    a.tree.put("Events/Lunch/Plan.md", "one\ntwo\nthree\n");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, remote, fingerprint("one\ntwo\nthree\n"));
    a.pullFrom(b);
    if (!local.empty()) a.tree.put("Events/Lunch/Plan.md", local);
  };
  const auto remoteOnly = [](NotesDevice& a, NotesDevice& b) {
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "remote plan\n", "");
    a.pullFrom(b);
  };
  const auto removed = [](NotesDevice& a, NotesDevice& b) {
    a.tree.put("Events/Lunch/Plan.md", "one\ntwo\nthree\n");
    a.full();
    b.pullFrom(a);
    b.peer.engine->remove(sharing::sync::NoteMapping::recordId({"e1", "Plan.md"}));
    a.pullFrom(b);
  };
  const Way ways[] = {
      {"an incoming write over a note", false,
       [&](NotesDevice& a, NotesDevice& b) { inStep(a, b, "", "one\ntwo\nthree\nfour\n"); }},
      {"a full check's write over a note", true,
       [&](NotesDevice& a, NotesDevice& b) { inStep(a, b, "", "one\ntwo\nthree\nfour\n"); }},
      {"a merge", true,
       [&](NotesDevice& a, NotesDevice& b) {
         inStep(a, b, "zero\none\ntwo\nthree\n", "one\ntwo\nthree\nfour\n");
       }},
      {"a conflict copy and the remote text", true,
       [&](NotesDevice& a, NotesDevice& b) {
         a.tree.put("Events/Lunch/Plan.md", "local plan\n");
         remoteOnly(a, b);
       }},
      {"an incoming new note", false, remoteOnly},
      {"a full check's new note", true, remoteOnly},
      {"an incoming removal", false, removed},
      {"a full check's removal", true, removed},
  };
  for (const bool exchanges : {true, false}) {
    SCOPED_TRACE(exchanges ? "entries swapped" : "no swap");
    for (const auto& way : ways) {
      for (const auto save : {SavedDuringAWrite::Save::ByRename, SavedDuringAWrite::Save::InPlace,
                              SavedDuringAWrite::Save::ThroughADescriptor}) {
        SCOPED_TRACE(std::string(way.name) + (save == SavedDuringAWrite::Save::InPlace ? ", in place"
                                              : save == SavedDuringAWrite::Save::ByRename
                                                  ? ", by rename"
                                                  : ", through a descriptor"));
        int steps = 0;
        {
          SavedDuringAWrite clean(way, exchanges);
          clean.saveAt(0, save, steps);
          clean.pass();
        }
        ASSERT_GT(steps, 1);
        for (int step = 1; step <= steps; ++step) {
          SavedDuringAWrite s(way, exchanges);
          int seen = 0;
          s.saveAt(step, save, seen);
          s.pass();
          EXPECT_TRUE(s.kept()) << "saved at step " << step << " of " << steps;
        }
      }
    }
  }
}

// A note that is a symbolic link to a file elsewhere in the notes folder, in step with the
// partner, which edits it; the user edits it too, or not. The pass writes through the link: the
// link stays a link to the same file, which holds the partner's edit, or both edits merged, and
// the partner gets the same text.
TEST(NoteSyncLinks, ANoteThatIsALinkStaysOneAndItsFileTakesEveryEdit) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string local;  // the user's edit, none when empty
    std::string expected;
  };
  const Case cases[] = {
      {"the partner's edit", "", "one\ntwo\nthree\nfour\n"},
      {"both edits", "zero\none\ntwo\nthree\n", "zero\none\ntwo\nthree\nfour\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/Description.md", "Lunch\n");
    a.tree.put("Shared/plan.md", "one\ntwo\nthree\n");
    const std::string link = a.tree.rootPath() + "/Events/Lunch/Plan.md";
    const std::string target = a.tree.rootPath() + "/Shared/plan.md";
    fs::create_symlink(target, link);
    a.full();
    b.pullFrom(a);
    b.incoming();
    ASSERT_EQ(b.tree.get("Events/Lunch/Plan.md"), "one\ntwo\nthree\n");
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "one\ntwo\nthree\nfour\n",
                    fingerprint("one\ntwo\nthree\n"));
    a.pullFrom(b);
    if (!c.local.empty()) a.tree.put("Shared/plan.md", c.local);
    a.incoming();
    a.full();
    b.pullFrom(a);
    b.incoming();
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(a.tree.get("Shared/plan.md"), c.expected);
    EXPECT_EQ(b.tree.get("Events/Lunch/Plan.md"), c.expected);
  }
}

// A new remote note whose event's folder, or the note's own path, the user changes right after
// the pass has read the note (found missing) and before it writes it: the note goes only into the
// folder the event claims by then, never over a file put at its path, and where it cannot, it
// is not written and tried again later. Every other note stays as it was, and no note is
// withdrawn.
TEST_F(NoteSyncFaults, ANoteIsWrittenOnlyWhereItsEventsFolderIsWhenItIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& outside)> change;
    int written;
    std::map<std::string, std::string> notes;  // every note below "notes/Events/Case n" and "outside"
  };
  const std::string claim(EventNotesStore::kClaimFile);
  const Case cases[] = {
      {"a file put at its path",
       [](const std::string& folder, const std::string&) { std::ofstream(folder + "/Plan.md") << "typed"; },
       0,
       {{"A.md", "first"}, {"Plan.md", "typed"}}},
      {"the folder renamed",
       [](const std::string& folder, const std::string&) {
         std::filesystem::rename(folder, folder + " moved");
       },
       1,
       // Found by its claim, and moved back to its event's title.
       {{"A.md", "first"}, {"Plan.md", "remote plan"}}},
      {"the folder swapped for another",
       [](const std::string& folder, const std::string&) {
         std::filesystem::rename(folder, folder + " kept");
         std::filesystem::create_directories(folder);
         std::ofstream(folder + "/Plan.md") << "another plan";
       },
       1,
       {{"Plan.md", "another plan"}, {" kept/A.md", "first"}, {" kept/Plan.md", "remote plan"}}},
      {"the folder claimed by another event",
       [claim](const std::string& folder, const std::string&) {
         std::ofstream(folder + "/" + claim) << EventNotesStore::claimText("other");
       },
       1,
       {{"A.md", "first"}, {" (2)/Plan.md", "remote plan"}}},
      {"the folder moved out of the notes folder",
       [](const std::string& folder, const std::string& outside) {
         std::filesystem::rename(folder, outside + "/moved");
       },
       1,
       {{"Plan.md", "remote plan"}, {"outside A.md", "first"}}},
  };
  a.event("other", "Other");
  int n = 0;
  for (const auto& [name, change, written, notes] : cases) {
    SCOPED_TRACE(name);
    const std::string id = "case-" + std::to_string(++n);
    const std::string title = "Case " + std::to_string(n);
    const std::string folder = a.tree.rootPath() + "/Events/" + title;
    const std::string outside = a.tree.outsidePath() + "/" + std::to_string(n);
    std::filesystem::create_directories(outside);
    a.event(id, title);
    a.tree.put("Events/" + title + "/A.md", "first");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {id, "Plan.md"}, "remote plan", "");
    a.pullFrom(b);
    bool changed = false;
    files->afterRead = [&, change = change](const std::string& read) {
      if (changed || read != folder + "/Plan.md") return;
      changed = true;
      change(folder, outside);
    };
    const auto summary = a.incoming();
    files->afterRead = nullptr;
    ASSERT_TRUE(changed);
    EXPECT_EQ(summary.written, written);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.published, 0);
    std::map<std::string, std::string> found;
    for (const auto& [path, text] : a.tree.everything()) {
      const std::string below = "notes/Events/" + title;
      if (!path.ends_with(".md")) continue;
      if (path.starts_with(below)) found[path.substr(below.size() + (path[below.size()] == '/'))] = text;
      if (path.starts_with("outside/" + std::to_string(n) + "/"))
        found["outside " + std::filesystem::path(path).filename().string()] = text;
    }
    EXPECT_EQ(found, notes);
    const auto record = a.peer.engine->state().record("note:" + id + ":A.md");
    EXPECT_TRUE(record && !record->isDeleted());
  }
}

// The user moves an event's folder out of the notes folder and links it back in its place
// while an incoming pass is writing to it, before the pass puts its new texts there: nothing is
// put through the link, neither over a note there nor as a new one, and the notes keep the
// entries they had.
TEST_F(NoteSyncFaults, NothingIsPutInPlaceThroughAFolderLinkedToOutside) {
  const std::string events = planChangedRemotely();
  b.sync->publish(*b.peer.engine, {"e1", "New.md"}, "new remote", "");
  a.pullFrom(b);
  const std::string moved = a.tree.outsidePath() + "/Lunch";
  bool linked = false;
  files->onSync = [&] {
    if (linked) return;
    linked = true;
    std::filesystem::rename(events + "/Lunch", moved);
    std::filesystem::create_directory_symlink(moved, events + "/Lunch");
  };
  const auto summary = a.incoming();
  files->onSync = nullptr;
  ASSERT_TRUE(linked);
  EXPECT_EQ(summary.written, 0);
  EXPECT_EQ(summary.failed, 2);
  std::map<std::string, std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(moved)) {
    if (!entry.path().string().ends_with(".md")) continue;
    std::ifstream in(entry.path());
    outside[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::map<std::string, std::string> untouched{{"A.md", "first"}, {"Plan.md", "plan v1"}};
  EXPECT_EQ(outside, untouched);
}

// An error cuts an incoming pass short while it puts its notes in place, after the first is
// there. The user then saves over the other; the next pass writes nothing, and the machine
// stops after it. The note put in place before the error was made durable before a ledger named
// it: after the restart the full check finds it as written, rather than the text it held before
// two remote versions came, which it would take for a local edit and share over them.
TEST_F(NoteSyncFaults, ANotePutInPlaceByAPassCutShortIsDurableBeforeALedgerNamesIt) {
  planChangedRemotely();
  b.sync->publish(*b.peer.engine, {"e1", "A.md"}, "a v2", fingerprint("first"));
  b.sync->publish(*b.peer.engine, {"e1", "A.md"}, "a v3", fingerprint("a v2"));
  b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v3", fingerprint("plan v2"));
  a.pullFrom(b);
  bool placing = false;
  std::vector<std::string> placed;
  files->onSync = [&] { placing = true; };
  files->onStep = [&](const std::string& step) {
    // The notes as each is put in place, not the files they displace.
    if (!placing || !step.ends_with(".md") || (!placed.empty() && placed.back() == step)) return;
    placed.push_back(step);
    if (placed.size() == 2) throw std::runtime_error("cut short");
  };
  EXPECT_THROW(a.incoming(), std::runtime_error);
  files->onSync = nullptr;
  files->onStep = nullptr;
  ASSERT_EQ(placed.size(), 2U);
  std::ofstream(placed[1]) << "typed";
  EXPECT_EQ(a.incoming().written, 0);
  files->crash();
  a.restart();
  a.full();
  const auto name = std::filesystem::path(placed[0]).filename().string();
  const auto record = a.peer.engine->state().record("note:e1:" + name);
  ASSERT_TRUE(record);
  const auto note = sharing::sync::NoteMapping::rebuild(*record);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->body, name == "A.md" ? "a v3" : "plan v3");
  EXPECT_EQ(a.tree.get("Events/Lunch/" + name), note->body);
}

// A note the pass wrote that is not its text once the notes folder is synced keeps the entry
// it had and counts as failed; the next full check then keeps both the user's text and the
// remote one. The user saves over it before the pass's first sync (a note in step before, or a
// file put where a new one was to go), or once a new one is in place, before the pass ends:
// over the file written, of another size or of the same size, or by putting another file in
// its place.
TEST_F(NoteSyncFaults, ANoteSavedOverBeforeThePassEndsKeepsItsEntry) {
  enum class Save { InPlace, ByRename };
  struct Case {
    const char* name;
    bool heldBefore;  // the note was in step at v1 before v2 came
    int atSync;       // saved at the pass's first sync of the notes folder, or its second
    Save how;
    const char* typed;
  };
  const Case cases[] = {{"Description.md", true, 1, Save::InPlace, "typed meanwhile"},
                        {"Menu.md", false, 1, Save::InPlace, "typed first"},
                        {"Placed.md", false, 2, Save::InPlace, "typed once in place"},
                        {"Same size.md", false, 2, Save::InPlace, "v9"},
                        {"Replaced.md", false, 2, Save::ByRename, "put in its place"}};
  for (const auto& [name, heldBefore, atSync, how, typed] : cases) {
    SCOPED_TRACE(name);
    const std::string relative = std::string("Events/Lunch/") + name;
    std::string base;
    if (heldBefore) {
      b.sync->publish(*b.peer.engine, {"e1", name}, "v1", "");
      a.pullFrom(b);
      ASSERT_EQ(a.incoming().written, 1);
      b.pullFrom(a);
      base = fingerprint("v1");
    }
    b.sync->publish(*b.peer.engine, {"e1", name}, "v2", base);
    a.pullFrom(b);
    const std::string path = a.tree.rootPath() + "/" + relative;
    int syncs = 0;
    bool saved = false;
    files->onSync = [&, atSync = atSync, how = how, typed = typed] {
      if (++syncs != atSync) return;
      saved = true;
      if (how == Save::InPlace) {
        std::ofstream(path) << typed;
      } else {
        std::ofstream(path + ".saving") << typed;
        std::filesystem::rename(path + ".saving", path);
      }
    };
    const auto summary = a.incoming();
    files->onSync = nullptr;
    ASSERT_TRUE(saved);
    EXPECT_EQ(summary.written, 0);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(a.tree.get(relative), typed);
    // With the entry it had, a note in step at v1 merges the two; a new one keeps both apart.
    const auto full = a.full();
    EXPECT_EQ(full.merged, heldBefore ? 1 : 0);
    EXPECT_EQ(full.conflicts, heldBefore ? 0 : 1);
    std::map<std::string, std::string> lunch;
    for (const auto& [file, text] : a.tree.files()) {
      const std::string stem = std::string(name).substr(0, std::string(name).size() - 3);
      if (file.starts_with("Events/Lunch/" + stem)) lunch[file] = text;
    }
    std::string all;
    for (const auto& [file, text] : lunch) all += text + "\n";
    EXPECT_NE(all.find(typed), std::string::npos) << all;
    EXPECT_NE(all.find("v2"), std::string::npos) << all;
  }
}

// New notes put in place in an event's folder, which the user then gives to another event
// before the pass ends (its claim rewritten): they are not the first event's notes any more, so
// they keep the entries they had and count as failed, however unchanged the files are; the next
// full check writes them again for their event, in the folder it makes for it, and withdraws
// nothing.
TEST_F(NoteSyncFaults, NotesOfAFolderClaimedAnewBeforeThePassEndsKeepTheirEntries) {
  a.event("e2", "Trip");
  b.pullFrom(a);
  const std::string claim = "Events/Lunch/" + std::string(EventNotesStore::kClaimFile);
  a.tree.put(claim, EventNotesStore::claimText("e1"));
  b.sync->publish(*b.peer.engine, {"e1", "A.md"}, "lunch a", "");
  b.sync->publish(*b.peer.engine, {"e1", "B.md"}, "lunch b", "");
  a.pullFrom(b);
  int syncs = 0;
  files->onSync = [&] {
    if (++syncs == 2) std::ofstream(a.tree.rootPath() + "/" + claim) << EventNotesStore::claimText("e2");
  };
  const auto summary = a.incoming();
  files->onSync = nullptr;
  ASSERT_EQ(syncs, 2);
  EXPECT_EQ(summary.written, 0);
  EXPECT_EQ(summary.failed, 2);
  a.full();
  const auto state = a.peer.engine->state();
  for (const auto& [name, text] : {std::pair{"A.md", "lunch a"}, {"B.md", "lunch b"}}) {
    SCOPED_TRACE(name);
    const auto record = state.record(std::string("note:e1:") + name);
    EXPECT_TRUE(record && !record->isDeleted());
    const auto folder = a.store->findEventFolder({"e1", "Lunch"});
    ASSERT_NE(folder, nullptr);
    const auto document = folder->document(name);
    EXPECT_TRUE(document && document->read() == text);
  }
}

// A pass re-uses the event folders it found only while they check out: a folder the user
// swaps for another mid-pass is neither read nor written through its old path.
TEST_F(NoteSyncFaults, AFolderSwappedDuringAPassIsLookedUpAfresh) {
  const std::string events = planChangedRemotely();
  bool swapped = false;
  files->beforeRead = [&](const std::string& read) {
    // Right after the pass has read A.md, the folder is renamed and a new one of its old name
    // made, holding a Plan.md of its own.
    if (!swapped && read == events + "/Lunch/A.md") {
      swapped = true;
      std::filesystem::rename(events + "/Lunch", events + "/Lunch kept");
      std::filesystem::create_directories(events + "/Lunch");
      std::ofstream(events + "/Lunch/Plan.md") << "another plan";
    }
  };
  auto summary = a.full();
  files->beforeRead = nullptr;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(summary.written, 1);
  EXPECT_EQ(summary.merged, 0);
  EXPECT_EQ(a.tree.get("Events/Lunch kept/Plan.md"), "plan v2");
  EXPECT_EQ(a.tree.get("Events/Lunch kept/A.md"), "first");
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "another plan");
}

// A folder held open for reading is dropped once it leaves its place: after the user moves the
// event's folder out of the notes folder mid-pass, nothing more is read from it there.
TEST_F(NoteSyncFaults, AFolderMovedOutDuringAPassIsNoLongerRead) {
  const std::string events = planChangedRemotely();
  const std::string moved = a.tree.outsidePath() + "/Lunch";
  bool readGone = false;
  files->beforeRead = [&](const std::string& read) {
    // A read of a path where nothing is: through a folder that has left its place.
    if (!std::filesystem::exists(read)) readGone = true;
    if (read == events + "/Lunch/A.md") std::filesystem::rename(events + "/Lunch", moved);
  };
  auto summary = a.full();
  files->beforeRead = nullptr;
  ASSERT_TRUE(std::filesystem::exists(moved));
  EXPECT_FALSE(readGone);
  // The event has no folder any more: the remote text makes it one afresh, and the moved
  // folder is left as it was.
  EXPECT_EQ(summary.written, 1);
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2");
  std::ifstream kept(moved + "/Plan.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "plan v1");
}

// The "Events" folder held for a pass is let go once its path leads elsewhere: after the user
// replaces it mid-pass, the next event's folder is looked up in what is there now, and a link
// there to a folder outside the notes folder is never followed.
TEST_F(NoteSyncFaults, AnEventsFolderReplacedDuringAPassIsLookedUpAfresh) {
  for (const bool byLink : {false, true}) {
    SCOPED_TRACE(byLink ? "replaced by a link to outside" : "replaced by a new folder");
    NotesDevice device{2, TreeKind::Disk, files};
    device.event("e1", "Lunch");
    device.event("e2", "Dinner");
    device.tree.put("Events/Lunch/A.md", "first");
    device.tree.put("Events/Dinner/Plan.md", "dinner v1");
    device.full();
    const std::string events = device.tree.rootPath() + "/Events";
    const std::string replacement = byLink ? device.tree.outsidePath() + "/Events" : events;
    bool replaced = false;
    files->beforeRead = [&](const std::string& read) {
      // Right after the pass has read Lunch's note, "Events" is moved aside and another takes
      // its place, holding Dinner's folder, claimed, with a newer plan.
      if (replaced || read != events + "/Lunch/A.md") return;
      replaced = true;
      std::filesystem::rename(events, events + " kept");
      std::filesystem::create_directories(replacement + "/Dinner");
      std::filesystem::copy_file(events + " kept/Dinner/.vostrelle-event",
                                 replacement + "/Dinner/.vostrelle-event");
      std::ofstream(replacement + "/Dinner/Plan.md") << "dinner v2";
      if (byLink) std::filesystem::create_directory_symlink(replacement, events);
    };
    device.full();
    files->beforeRead = nullptr;
    ASSERT_TRUE(replaced);
    auto record = device.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e2", "Plan.md"}));
    auto note = record ? sharing::sync::NoteMapping::rebuild(*record) : std::nullopt;
    if (byLink) {
      EXPECT_TRUE(!note || note->body != "dinner v2");
    } else {
      ASSERT_TRUE(note);
      EXPECT_EQ(note->body, "dinner v2");
    }
    EXPECT_EQ(device.tree.get("Events kept/Dinner/Plan.md"), "dinner v1");
  }
}

// Runs `action` in a child process as the user "nobody", who is given `folder` first; answers
// the child's exit status, 0 when `action` answered "" (else it is written to standard error).
int asAnotherUser(const std::filesystem::path& folder, const std::function<std::string()>& action) {
  if (!vostrelle::test::giveToNobody(folder)) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    vostrelle::test::becomeNobody();
    const std::string problem = action();
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    ::_exit(problem.empty() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The notes folder or its "Events" folder missing, not a folder, a link the tree does not follow,
// or not readable: nothing is withdrawn, written, removed or made anywhere, the problem names the
// folder, and once it is mended the notes sync on. A folder that never held notes in step may
// lack "Events", but not have something else there.
TEST(NoteSyncNotesFolder, AFolderThatIsNotThereOrCannotBeReadIsLeftAlone) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const std::string&root, const std::string&outside)> spoil, mend;
    std::string folder, problem;
  };
  const std::vector<Case> cases = {
      {"notes folder moved away",
       [](const std::string& root, const std::string& outside) { fs::rename(root, outside + "/notes"); },
       [](const std::string& root, const std::string& outside) { fs::rename(outside + "/notes", root); }, "",
       " is missing"},
      {"events folder replaced by a file",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/Events", outside + "/Events");
         std::ofstream(root + "/Events") << "x";
       },
       [](const std::string& root, const std::string& outside) {
         fs::remove(root + "/Events");
         fs::rename(outside + "/Events", root + "/Events");
       },
       "/Events", " is not a folder"},
      {"events folder a link to a folder outside",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/Events", outside + "/Events");
         fs::create_directory_symlink(outside + "/Events", root + "/Events");
       },
       [](const std::string& root, const std::string& outside) {
         fs::remove(root + "/Events");
         fs::rename(outside + "/Events", root + "/Events");
       },
       "/Events", " leads outside the notes folder"},
      {"events folder not readable",
       [](const std::string& root, const std::string&) {
         fs::permissions(root + "/Events", fs::perms::none);
       },
       [](const std::string& root, const std::string&) {
         fs::permissions(root + "/Events", fs::perms::owner_all);
       },
       "/Events", " cannot be read (Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/A.md", "mine");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "B.md"}, "b", "");
    a.pullFrom(b);
    const std::string root = a.tree.rootPath();
    c.spoil(root, a.tree.outsidePath());
    const auto spoilt = a.tree.everything();
    // What the passes do while it is spoilt: "" when they leave everything alone.
    auto passes = [&]() -> std::string {
      const auto check = a.sync->checkFolder(*a.peer.engine);
      if (check.usable) return "usable";
      if (check.problem != root + c.folder + c.problem) return "problem: " + check.problem;
      if (const auto s = a.incoming(); !(s == NoteSyncSummary{})) return "incoming: " + s.toString();
      if (const auto s = a.full(); !(s == NoteSyncSummary{})) return "full: " + s.toString();
      if (!a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})))
        return "A.md withdrawn";
      return "";
    };
    // The superuser reads any folder: an unreadable one is looked at by another user.
    if (c.what == "events folder not readable" && ::geteuid() == 0) {
      EXPECT_EQ(asAnotherUser(fs::path(root).parent_path(), passes), 0);
    } else {
      EXPECT_EQ(passes(), "");
    }
    EXPECT_EQ(a.tree.everything(), spoilt);

    c.mend(root, a.tree.outsidePath());
    EXPECT_EQ(a.incoming().written, 1);
    EXPECT_EQ(a.full(), NoteSyncSummary{});
    EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "mine");
    EXPECT_EQ(a.tree.get("Events/Lunch/B.md"), "b");
  }
  // Never held notes: without "Events" the folder is usable, with a file there it is not.
  NotesDevice fresh{2, TreeKind::Disk};
  EXPECT_TRUE(fresh.sync->checkFolder(*fresh.peer.engine).usable);
  EXPECT_TRUE(fresh.sync->checkFolder(*fresh.peer.engine).eventsMissing);
  std::ofstream(fresh.tree.rootPath() + "/Events") << "x";
  EXPECT_FALSE(fresh.sync->checkFolder(*fresh.peer.engine).usable);
}

// An event folder, or a folder below it, that cannot be read for a while: its notes read as
// gone, yet none is withdrawn by a full check or an incoming pass, the partner keeps them, and
// once the folder can be read again all is in step with nothing changed.
TEST(NoteSyncNotesFolder, AnEventFolderThatCannotBeReadWithdrawsNothing) {
  namespace fs = std::filesystem;
  for (const std::string unreadable : {"Events/Lunch", "Events/Lunch/2026-12-14 -- 2026-12-14"}) {
    SCOPED_TRACE(unreadable);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    a.event("e2", "Trip");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/A.md", "lunch");
    a.tree.put("Events/Lunch/2026-12-14 -- 2026-12-14/C.md", "once");
    a.tree.put("Events/Trip/B.md", "trip");
    ASSERT_EQ(a.full().published, 3);
    b.pullFrom(a);
    b.full();
    const auto expected = b.tree.files();
    const std::string folder = a.tree.rootPath() + "/" + unreadable;
    // "" when nothing was withdrawn while the folder could not be read, else what was.
    auto passes = [&]() -> std::string {
      fs::permissions(folder, fs::perms::none);
      const auto full = a.full();
      const auto incoming = a.incoming();
      fs::permissions(folder, fs::perms::owner_all);
      if (full.published != 0 || incoming.published != 0)
        return "published: " + full.toString() + " " + incoming.toString();
      b.pullFrom(a);
      b.full();
      if (b.tree.files() != expected) return "the partner's notes changed";
      return "";
    };
    // The superuser reads any folder: the folder is made unreadable for another user.
    if (::geteuid() == 0) {
      EXPECT_EQ(asAnotherUser(fs::path(a.tree.rootPath()).parent_path(), passes), 0);
    } else {
      EXPECT_EQ(passes(), "");
    }
  }
}

// The "Events" folder moved away in the middle of a full check: a note that then reads as gone
// is not withdrawn, and a remote note is not written into a new, empty tree.
TEST_F(NoteSyncFaults, AnEventsFolderMovedAwayDuringAPassLosesNothing) {
  a.event("e2", "Trip");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/A.md", "first");
  a.tree.put("Events/Trip/T.md", "trip");
  a.full();
  b.pullFrom(a);
  b.sync->publish(*b.peer.engine, {"e1", "N.md"}, "new", "");
  a.pullFrom(b);
  const std::string events = a.tree.rootPath() + "/Events", aside = a.tree.outsidePath() + "/Events";
  bool moved = false;
  files->beforeRead = [&](const std::string& read) {
    if (!moved && read == events + "/Lunch/A.md") {
      moved = true;
      std::filesystem::rename(events, aside);
    }
  };
  auto summary = a.full();
  files->beforeRead = nullptr;
  ASSERT_TRUE(moved);
  EXPECT_EQ(summary.published, 0);
  EXPECT_EQ(summary.written, 0);
  EXPECT_FALSE(std::filesystem::exists(events));
  for (const std::string path : {"A.md", "T.md"}) {
    const std::string event = path == "A.md" ? "e1" : "e2";
    EXPECT_NE(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({event, path})), nullptr)
        << path;
  }
  std::filesystem::rename(aside, events);
  EXPECT_EQ(a.full(), (NoteSyncSummary{1, 0, 0, 0, 0}));
  EXPECT_EQ(a.tree.get("Events/Trip/T.md"), "trip");
  EXPECT_EQ(a.tree.get("Events/Lunch/N.md"), "new");
}

// What an interrupted write leaves beside a note goes at the next full check, once no write can
// still own it; nothing else of that shape does.
TEST(NoteSyncNotesFolder, LeftoversOfInterruptedWritesGoAndNothingElse) {
  namespace fs = std::filesystem;
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  // A peer may give a note a path of that shape: it is a note all the same.
  b.sync->publish(*b.peer.engine, {"e1", ".P.md.tmp.Zz9Zz9"}, "peer's", "");
  a.pullFrom(b);
  a.incoming();
  const std::string lunch = a.tree.rootPath() + "/Events/Lunch/";
  const std::vector<std::string> leftovers = {".A.md.tmp.Ab12Cd", "..vostrelle-event.tmp.x1Y2z3",
                                              ".templates/.Description.md.tmp.QQQQQQ",
                                              "2024-06-10 -- Monday/sub/.day.md.tmp.a1b2c3"};
  const std::vector<std::string> others = {".A.md.tmp.Ab12C",
                                           "A.md.tmp.Ab12Cd",
                                           ".A.md.tmp.Ab-2Cd",
                                           "sub/.x.md.tmp.Ab12Cd",
                                           ".P.md.tmp.Zz9Zz9",
                                           ".report.tmp.backup",
                                           ".templates/.notes.txt.tmp.Ab12Cd"};
  a.tree.put("Events/Lunch/A.md", "half");
  a.tree.put("Events/Lunch/.templates/Description.md", "half");
  a.tree.put("Events/Lunch/2024-06-10 -- Monday/sub/day.md", "half");
  // Each holds what its note holds.
  for (const auto& path : leftovers) a.tree.put("Events/Lunch/" + path, "half");
  for (const auto& path : others) {
    if (!a.tree.get("Events/Lunch/" + path)) a.tree.put("Events/Lunch/" + path, "mine");
  }
  fs::create_directories(lunch + ".d.md.tmp.Ab12Cd");
  fs::create_symlink(lunch + "A.md", lunch + ".l.md.tmp.Ab12Cd");
  const auto old = fs::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  for (const auto& path : leftovers) fs::last_write_time(lunch + path, old);
  for (const auto& path : others) fs::last_write_time(lunch + path, old);
  fs::last_write_time(lunch + ".d.md.tmp.Ab12Cd", old);
  a.tree.put("Events/Lunch/.young.md.tmp.Ab12Cd", "being written");

  a.full();
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(lunch + path)) << path;
  for (const auto& path : others) EXPECT_TRUE(a.tree.get("Events/Lunch/" + path)) << path;
  EXPECT_TRUE(fs::is_directory(lunch + ".d.md.tmp.Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(lunch + ".l.md.tmp.Ab12Cd"));
  EXPECT_EQ(a.tree.get("Events/Lunch/.young.md.tmp.Ab12Cd"), "being written");
  EXPECT_EQ(a.tree.get("Events/Lunch/.P.md.tmp.Zz9Zz9"), "peer's");
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "half");
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(),
                       "Notes: removed \".A.md.tmp.Ab12Cd\", left by a write that did not finish"),
            1);
  EXPECT_FALSE(a.tree.get("Events/Lunch/A (conflict).md"));
}

// A stop in the middle of a write or removal of a note can leave the note itself, holding a
// save of its user, under the name of an unfinished write beside it. Such a leftover whose text
// is neither the note's nor a version of it known here is kept beside the note as a conflict
// copy, and shared at the next full check; one that holds a known version goes.
TEST(NoteSyncNotesFolder, ALeftoverHoldingAnUnknownTextIsKeptAsAConflictCopy) {
  namespace fs = std::filesystem;
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/Plan.md", "plan v1\n");
  a.full();
  b.pullFrom(a);
  b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2\n", fingerprint("plan v1\n"));
  a.pullFrom(b);
  a.incoming();
  ASSERT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2\n");
  const std::string lunch = a.tree.rootPath() + "/Events/Lunch/";
  a.tree.put("Events/Lunch/.Plan.md.tmp.Ab12Cd", "plan v1\ntyped\n");
  a.tree.put("Events/Lunch/.Plan.md.tmp.Cd34Ef", "plan v1\n");
  const auto old = fs::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  for (const char* name : {".Plan.md.tmp.Ab12Cd", ".Plan.md.tmp.Cd34Ef"})
    fs::last_write_time(lunch + name, old);

  a.full();
  EXPECT_FALSE(fs::exists(lunch + ".Plan.md.tmp.Ab12Cd"));
  EXPECT_FALSE(fs::exists(lunch + ".Plan.md.tmp.Cd34Ef"));
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2\n");
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan (conflict).md"), "plan v1\ntyped\n");
  EXPECT_FALSE(a.tree.get("Events/Lunch/Plan (conflict 2).md"));
  a.full();
  b.pullFrom(a);
  b.incoming();
  EXPECT_EQ(b.tree.get("Events/Lunch/Plan (conflict).md"), "plan v1\ntyped\n");
}

// A named pipe where a note would be is never opened in a way that waits for a writer: both
// passes leave it alone, say where it is, and go on with the other notes.
TEST(NoteSyncSpecialFiles, APipeNamedLikeANoteStallsNoPass) {
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/A.md", "first");
  const std::string pipe = a.tree.rootPath() + "/Events/Lunch/pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A recorded note at the pipe's path too, which the incoming pass reads.
  b.sync->publish(*b.peer.engine, {"e1", "pipe.md"}, "remote", "");
  a.pullFrom(b);
  NoteSyncSummary incoming, full;
  EXPECT_TRUE(vostrelle::test::returnsWithoutWaitingOnPipe([&] { incoming = a.incoming(); }, pipe));
  EXPECT_TRUE(vostrelle::test::returnsWithoutWaitingOnPipe([&] { full = a.full(); }, pipe));
  EXPECT_EQ(incoming.failed, 1);
  EXPECT_EQ(full.published, 1);
  EXPECT_EQ(full.failed, 1);
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(),
                       "Notes: left alone the note \"pipe.md\" of the event \"Lunch\", which is not a plain "
                       "file of UTF-8 text"),
            2);
  struct stat info {};
  ASSERT_EQ(::lstat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace vostrelle::notes
