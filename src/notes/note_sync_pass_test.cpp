// The notes sync pass over a tree in memory and on disk: remote notes written, local edits published,
// deletions, merges and conflict copies, refused paths and privacy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"
#include "sharing/sync/in_memory_lane_store.h"

namespace vostrelle::notes {
namespace {

using testing::fingerprint;
using testing::NotesDevice;
using testing::TreeKind;
using testing::v;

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
  std::optional<NoteVersion> entry(const NoteAddress& address) {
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
  auto note = sharing::sync::NoteMapping::rebuild(*record, fingerprint);
  EXPECT_EQ(note->version.text, "edited");
  EXPECT_EQ(note->version.base, fingerprint("hello"));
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
  EXPECT_EQ(sharing::sync::NoteMapping::rebuild(*record, fingerprint)->version.text, merged);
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

// A conflict copy says why it was made, and every action of the pass is told at debug level
// with the rule of the decision that made it.
TEST_P(NoteSyncPass, WhatThePassDidIsToldWithTheRuleThatMadeIt) {
  sharing::sync::testing::CapturedLog log;
  remote(lunchNote, "hello");
  a.incoming();
  EXPECT_EQ(log.matching("Notes: wrote the shared text into \"Lunch/Description.md\": changed on the other "
                         "side only")
                .size(),
            1u);
  a.tree.put("Events/Lunch/Description.md", "edited");
  a.full();
  EXPECT_EQ(log.matching("Notes: published \"Lunch/Description.md\": changed here only").size(), 1u);

  struct Case {
    std::string what, path;
    std::function<void()> meanwhile;  // the two sides' versions, before the full check
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the same new note written on both devices", "Plan.md",
       [&] {
         a.tree.put("Events/Lunch/Plan.md", "local plan");
         remote({"e1", "Plan.md"}, "remote plan");
       },
       "changed on both sides"},
      // The other device wrote again from a version whose text no lane holds here.
      {"a remote version made without the one in step", "guests.md",
       [&] {
         remote({"e1", "guests.md"}, "Ann\nBob\n");
         a.incoming();
         remote({"e1", "guests.md"}, "Ann\nCid\n", fingerprint("Ann\n"));
       },
       "the shared version was made without the version last in step here"},
  };
  for (const auto& c : cases) {
    c.meanwhile();
    a.warnings.clear();
    EXPECT_EQ(a.full().conflicts, 1) << c.what;
    const std::string stem = c.path.substr(0, c.path.size() - 3);
    const std::string told = "Notes: kept the local text of \"Lunch/" + c.path + "\" in \"Lunch/" + stem +
                             " (conflict).md\" beside the shared one: " + c.reason +
                             ", and no text of a version both came from is held here to merge them against";
    EXPECT_EQ(a.warnings, std::vector<std::string>{told}) << c.what;
    EXPECT_EQ(log.matching("Notes: kept both versions of \"Lunch/" + c.path + "\": " + c.reason).size(), 1u)
        << c.what;
  }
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
  EXPECT_EQ(saved->baseText, std::string(64, 'a'));
  EXPECT_EQ(saved->base, fingerprint(std::string(64, 'a')));
}

// A ledger document that does not read (cut, bytes that are no JSON, or not in the ledger's
// form) holds no entry the pass can go by: it is named once in a WARNING, and the pass goes on
// as at a first sync, so a note the partner deleted meanwhile is not removed on its account and
// a note here keeps its text. Once the pass wrote the ledger anew, it is named no more.
TEST_P(NoteSyncPass, ALedgerThatDoesNotReadIsNamedOnceAndRemovesNothing) {
  struct Damage {
    const char* what;
    std::string text;
  };
  for (const auto& [what, text] :
       {Damage{"cut", R"({"note:e1:kept.md":{"f":")"}, Damage{"no JSON", "\x01\x02 not a ledger"},
        Damage{"a list", "[1,2]"}, Damage{"an entry that is a list", R"({"note:e1:kept.md":[1]})"}}) {
    SCOPED_TRACE(what);
    NotesDevice here{2, GetParam()};
    NotesDevice there{3, TreeKind::Memory};
    here.event("e1", "Lunch");
    there.pullFrom(here);
    const NoteAddress kept{"e1", "kept.md"};
    const NoteAddress gone{"e1", "gone.md"};
    there.sync->publish(*there.peer.engine, kept, "one\n", "");
    there.sync->publish(*there.peer.engine, gone, "two\n", "");
    here.pullFrom(there);
    EXPECT_EQ(here.incoming().written, 2);
    there.peer.engine->remove(sharing::sync::NoteMapping::recordId(gone));
    here.pullFrom(there);
    const std::string name = here.peer.engine->calendarId() + ".json";
    here.ledgerTree->root()->makeFolder("Ledgers")->makeDocument(name)->write(text);

    for (int run = 0; run < 3; ++run) {
      here.incoming();
      here.full();
    }
    const auto named =
        std::count_if(here.warnings.begin(), here.warnings.end(), [&](const std::string& warning) {
          return warning.find("the ledger " + name + " ") != std::string::npos;
        });
    EXPECT_EQ(named, 1);
    EXPECT_EQ(here.tree.get("Events/Lunch/kept.md"), "one\n");
    EXPECT_EQ(here.tree.get("Events/Lunch/gone.md"), "two\n");
  }
}

// An entry made from no version ("mf":""), as the desktop application keeps one for a note it
// published first, names its base as much as one made from a version does: a partner's version
// made from no version too, while the note here is unchanged, is left alone by the incoming pass,
// its entry kept as it was (and written back so when the ledger is written), and merged by the
// full check against the entry's base text, not kept beside the note as a conflict copy.
TEST_P(NoteSyncPass, AnEntryMadeFromNoVersionIsWeighedAgainstItsBase) {
  const NoteAddress plan{"e1", "Plan.md"};
  a.tree.put("Events/Lunch/Plan.md", "A\nb\nc\n");
  remote(plan, "a\nb\nC\n", "");
  const std::string member = R"("note:e1:Plan.md":{"f":")" + fingerprint("A\nb\nc\n") +
                             R"(","t":"A\nb\nc\n","mf":"","mt":"a\nb\nc\n"})";
  auto ledger = [&] {
    return a.ledgerTree->root()->makeFolder("Ledgers")->makeDocument(a.peer.engine->calendarId() + ".json");
  };
  ledger()->write("{" + member + "}");
  // Another note for the incoming pass to write, so that it writes the ledger.
  remote({"e1", "other.md"}, "o");
  EXPECT_EQ(a.incoming(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(local("Plan.md"), "A\nb\nc\n");
  EXPECT_NE(ledger()->read().find(member), std::string::npos) << ledger()->read();

  EXPECT_EQ(a.full(), counts(0, 0, 1, 0, 1));
  EXPECT_EQ(local("Plan.md"), "A\nb\nC\n");
  EXPECT_EQ(local("Plan (conflict).md"), std::nullopt);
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
  auto note = sharing::sync::NoteMapping::rebuild(*a.peer.engine->state().record(id), fingerprint);
  EXPECT_TRUE(note->isPrivate);
}

// A lane store that counts the envelopes it hands out.
class CountingLaneStore final : public sharing::sync::LaneStore {
 public:
  explicit CountingLaneStore(std::string calendarId) : inner_(std::move(calendarId)) {}
  mutable std::size_t handedOut = 0;

  const std::string& calendarId() const override { return inner_.calendarId(); }
  bool canCompact() const override { return true; }
  std::vector<sharing::sync::LaneEnvelope> all() const override { return counted(inner_.all()); }
  void append(const sharing::sync::LaneEnvelope& envelope) override { inner_.append(envelope); }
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
    return counted(inner_.opsSince(marks));
  }
  void startAt(const std::string& lane, const sharing::sync::LaneBase& base) override {
    inner_.startAt(lane, base);
  }
  void truncate(const std::string& lane) override { inner_.truncate(lane); }
  std::optional<sharing::sync::LaneEnvelope> envelopeAt(const std::string& lane,
                                                        std::int32_t seq) const override {
    auto envelope = inner_.envelopeAt(lane, seq);
    if (envelope) ++handedOut;
    return envelope;
  }
  void forEachHeld(const std::string& lane,
                   const std::function<void(const sharing::sync::LaneEnvelope&)>& visit) const override {
    inner_.forEachHeld(lane, [&](const sharing::sync::LaneEnvelope& envelope) {
      ++handedOut;
      visit(envelope);
    });
  }

 private:
  std::vector<sharing::sync::LaneEnvelope> counted(std::vector<sharing::sync::LaneEnvelope> envelopes) const {
    handedOut += envelopes.size();
    return envelopes;
  }
  sharing::sync::InMemoryLaneStore inner_;
};

// Both devices edit a note that many other changes surround, each before it sees the other's
// edit; telling whether the other's version descends from the one published here reads the
// note's own versions from the lanes, not every op they hold.
TEST(NoteSyncMerge, AConcurrentEditReadsOnlyTheNotesOwnVersions) {
  auto lanes = std::make_shared<CountingLaneStore>("cal-1");
  NotesDevice a{0, TreeKind::Memory, files::NativeFiles::system(), lanes};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  const NoteAddress plan{"e1", "Plan.md"};
  b.sync->publish(*b.peer.engine, plan, "1\n2\n3\n", "");
  for (int i = 0; i < 300; ++i) {
    b.sync->publish(*b.peer.engine, {"e1", "other " + std::to_string(i % 30) + ".md"}, std::to_string(i), "");
    a.peer.engine->edit("elsewhere", {{sharing::sync::SharedField::TITLE,
                                       sharing::sync::SharedValue(sharing::sync::SharedValue::Text{"t"})}});
  }
  a.pullFrom(b);
  a.incoming();
  // The other device saw everything but our edit, and wrote since: its edit is the later one.
  b.pullFrom(a);
  b.peer.engine->edit("elsewhere", {{sharing::sync::SharedField::TITLE,
                                     sharing::sync::SharedValue(sharing::sync::SharedValue::Text{"b"})}});
  a.tree.put("Events/Lunch/Plan.md", "mine\n1\n2\n3\n");
  EXPECT_EQ(a.full().published, 1);
  b.sync->publish(*b.peer.engine, plan, "1\n2\n3\ntheirs\n", fingerprint("1\n2\n3\n"));
  a.pullFrom(b);

  lanes->handedOut = 0;
  auto& engine = *a.peer.engine;
  const auto summary = a.sync->pass(engine, a.sync->checkFolder(engine), sharing::sync::NoteCheck::FULL,
                                    {plan}, *a.sync->eventsById());
  EXPECT_EQ(summary.merged, 1);
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "mine\n1\n2\n3\ntheirs\n");
  // Its three versions, and the merge the pass published.
  EXPECT_LE(lanes->handedOut, 4u);
}

INSTANTIATE_TEST_SUITE_P(Trees, NoteSyncPass, ::testing::Values(TreeKind::Memory, TreeKind::Disk),
                         [](const auto& param) { return testing::kindName(param.param); });

}  // namespace
}  // namespace vostrelle::notes
