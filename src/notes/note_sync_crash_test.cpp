// What a pass makes durable, and in which order: a stop at any write of a pass loses, withdraws
// and mistakes nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/test_support.h"
#include "notes/note_sync_test_support.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::notes {
namespace {

using testing::fingerprint;
using testing::NotesDevice;
using testing::TreeKind;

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
  NotesDevice a{0, TreeKind::Disk, files::NativeFiles::system(), lanes};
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
  using FileSystem = files::NativeFiles::FileSystem;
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

// A lane store in memory whose deferred appends a crash takes away: while `down`, a commit gives
// them up, as the machine stopped before they were stored.
class LosingLaneStore final : public sharing::sync::LaneStore {
 public:
  bool down = false;

  const std::string& calendarId() const override { return inner_->calendarId(); }
  bool canCompact() const override { return true; }
  std::vector<sharing::sync::LaneEnvelope> all() const override { return inner_->all(); }
  void append(const sharing::sync::LaneEnvelope& envelope) override {
    inner_->append(envelope);
    (deferring_ ? pending_ : stored_).push_back(envelope);
  }
  bool appendIfNew(const sharing::sync::LaneEnvelope& envelope) override {
    if (!inner_->appendIfNew(envelope)) return false;
    stored_.push_back(envelope);
    return true;
  }
  std::optional<sharing::sync::LaneBase> baseOf(const std::string& lane) const override {
    return inner_->baseOf(lane);
  }
  void compactTo(const sharing::sync::LaneBases& bases) override { inner_->compactTo(bases); }
  sharing::sync::LaneMarks highWaterMarks() const override { return inner_->highWaterMarks(); }
  std::int32_t nextSeq(const std::string& lane) const override { return inner_->nextSeq(lane); }
  std::vector<sharing::sync::LaneEnvelope> opsSince(const sharing::sync::LaneMarks& marks) const override {
    return inner_->opsSince(marks);
  }
  void startAt(const std::string& lane, const sharing::sync::LaneBase& base) override {
    inner_->startAt(lane, base);
  }
  void truncate(const std::string& lane) override { inner_->truncate(lane); }
  void deferAppends() override { deferring_ = true; }
  void commitAppends() override {
    deferring_ = false;
    if (!down) {
      stored_.insert(stored_.end(), pending_.begin(), pending_.end());
      pending_.clear();
      return;
    }
    pending_.clear();
    inner_ = std::make_unique<sharing::sync::InMemoryLaneStore>("cal-1");
    for (const auto& envelope : stored_) inner_->append(envelope);
    throw sharing::sync::SyncException("the machine stopped before the ops were stored");
  }

 private:
  std::unique_ptr<sharing::sync::InMemoryLaneStore> inner_ =
      std::make_unique<sharing::sync::InMemoryLaneStore>("cal-1");
  std::vector<sharing::sync::LaneEnvelope> stored_;
  std::vector<sharing::sync::LaneEnvelope> pending_;
  bool deferring_ = false;
};

// Notes edited on both sides without overlap: this device appended a line to each, the partner
// added one at the top. This device's full check merges them; a stop or a crash cuts it short;
// before this device runs again, the partner adds another line at the top of each, made from
// its version.
struct BothEdited {
  static constexpr int kNotes = 6;
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  std::shared_ptr<LosingLaneStore> lanes = std::make_shared<LosingLaneStore>();
  NotesDevice a{0, TreeKind::Disk, files, lanes};
  NotesDevice b{1, TreeKind::Memory};
  test::ScratchDirectory state;
  std::stop_source stop;
  bool journal;

  static std::string path(int n) { return "Events/Lunch/Plan " + std::to_string(n) + ".md"; }
  static std::string agreed(int n) { return "# Plan " + std::to_string(n) + "\nline one\nline two\n"; }
  static std::string theirs(int n) { return "tok-b1\n" + agreed(n); }

  explicit BothEdited(bool withJournal) : journal(withJournal) {
    a.event("e1", "Lunch");
    b.pullFrom(a);
    for (int n = 0; n < kNotes; ++n) b.tree.put(path(n), agreed(n));
    EXPECT_EQ(b.full().published, kNotes);
    a.pullFrom(b);
    EXPECT_EQ(a.incoming().written, kNotes);
    for (int n = 0; n < kNotes; ++n) {
      a.tree.put(path(n), agreed(n) + "tok-a\n");
      b.tree.put(path(n), theirs(n));
    }
    EXPECT_EQ(b.full().published, kNotes);
    a.pullFrom(b);
    open();
    files->changes = 0;
    files->written.clear();
  }
  void open() {
    if (journal) a.sync->journalWritesIn(state / "notes-written");
    a.sync->stopWith(stop.get_token());
  }
  void restart() {
    a.restart();
    stop = std::stop_source();
    open();
  }
  void partnerEditsAgain() {
    for (int n = 0; n < kNotes; ++n) b.tree.put(path(n), "tok-b2\n" + theirs(n));
    EXPECT_EQ(b.full().published, kNotes);
    a.pullFrom(b);
  }
  // Both devices run until they agree: every note holds all three edits (or the partner's lines
  // `top` above the partner's first version and this device's `mine` below it), none a conflict.
  void expectMergedWithoutConflict(const std::string& when, const std::string& top = "tok-b2\n",
                                   const std::string& mine = "tok-a\n") {
    int conflicts = 0;
    for (int round = 0; round < 2; ++round) {
      a.incoming();
      conflicts += a.full().conflicts;
      b.pullFrom(a);
      b.incoming();
      conflicts += b.full().conflicts;
      a.pullFrom(b);
    }
    a.incoming();
    conflicts += a.full().conflicts;
    EXPECT_EQ(conflicts, 0) << when;
    for (int n = 0; n < kNotes; ++n) {
      const std::string expected = top + theirs(n) + mine;
      EXPECT_EQ(a.tree.get(path(n)), expected) << when << ", " << n;
      EXPECT_EQ(b.tree.get(path(n)), expected) << when << ", " << n;
    }
  }
};

// A stop asked for while the full check merges ends it at the next note, with the notes merged
// so far recorded; the run after the partner's next edit merges it cleanly, the journal or not.
TEST(NoteSyncStop, AStopWhileMergingRecordsTheNotesMergedSoFar) {
  for (const bool journal : {false, true}) {
    for (int k = 0; k < BothEdited::kNotes; ++k) {
      SCOPED_TRACE((journal ? "with the journal, " : "without, ") + std::to_string(k) + " merged");
      BothEdited s(journal);
      s.files->onStep = [&](const std::string&) {
        if (static_cast<int>(s.files->written.size()) >= k) s.stop.request_stop();
      };
      const auto summary = s.a.full();
      s.files->onStep = nullptr;
      EXPECT_EQ(summary.merged, k);
      EXPECT_EQ(summary.failed, 0);
      EXPECT_TRUE(NoteWriteJournal(s.state / "notes-written").read().empty());
      s.partnerEditsAgain();
      s.restart();
      s.expectMergedWithoutConflict("after the stop");
    }
  }
}

// The machine stops at any change of the notes folder while the full check merges, after some
// notes were written and before the ops and the ledger that name them are stored; the partner
// edits again.
// The run after the restart finds the notes it wrote in the journal and merges the partner's
// edit against the version they were made from: no conflict where the edits do not overlap.
TEST(NoteSyncCrash, ACrashWhileMergingIsRecognisedAtTheNextRun) {
  int changes = 0;
  {
    BothEdited clean(true);
    EXPECT_EQ(clean.a.full().merged, BothEdited::kNotes);
    changes = clean.files->changes;
  }
  ASSERT_GE(changes, BothEdited::kNotes);
  for (int n = 1; n <= changes; ++n) {
    BothEdited s(true);
    s.files->stopAt = n;
    s.lanes->down = true;
    EXPECT_THROW(s.a.full(), testing::Stopped) << n;
    s.files->stopAt = 0;
    s.lanes->down = false;
    s.files->crash();
    s.partnerEditsAgain();
    s.restart();
    s.expectMergedWithoutConflict("stopped at change " + std::to_string(n));
  }
}

// A crash after the full check merged and wrote every note, before the ops and the ledger that
// name them were stored, leaves the journal naming them; then the journal is damaged: a folder or
// a named pipe in its place, or grown past any size a pass writes (no file that reads), emptied,
// cut inside an entry, or bytes that are no entry; and the partner edits again. The next runs name
// the journal once, go on at once, and keep every line of both sides: a note the journal cannot
// prove was written here is merged as an edit made here, never removed or written over. A journal
// that does not read is set aside, so that the next append makes it anew.
TEST(NoteSyncCrash, ADamagedJournalIsNamedOnceAndLosesNoLine) {
  namespace fs = std::filesystem;
  struct Damage {
    const char* label;
    std::function<void(const std::string& file, const std::string& text)> apply;
    bool setAside;
  };
  const auto overwrite = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const Damage damages[] = {
      {"a folder in its place",
       [](const std::string& file, const std::string&) {
         fs::remove(file);
         fs::create_directory(file);
         std::ofstream(file + "/left") << "x";
       },
       true},
      {"a named pipe in its place",
       [](const std::string& file, const std::string&) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       true},
      {"larger than any pass writes (sparse)",
       [](const std::string& file, const std::string&) { fs::resize_file(file, std::uintmax_t{3} << 30); },
       true},
      {"emptied", [&](const std::string& file, const std::string&) { overwrite(file, ""); }, false},
      {"cut inside an entry",
       [&](const std::string& file, const std::string& text) {
         overwrite(file, text.substr(0, text.size() - 5));
       },
       false},
      {"bytes that are no entry",
       [&](const std::string& file, const std::string& text) {
         overwrite(file, "\x7f\x01 not a journal \xff\xfe\n" + text);
       },
       false},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    BothEdited s(true);
    const std::string file = s.state / "notes-written";
    s.lanes->down = true;
    EXPECT_THROW(s.a.full(), sharing::sync::SyncException);
    s.lanes->down = false;
    ASSERT_TRUE(fs::is_regular_file(file));
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(NoteWriteJournal(file).read().size(), static_cast<std::size_t>(BothEdited::kNotes));
    damage.apply(file, text);
    s.partnerEditsAgain();
    s.restart();

    for (int round = 0; round < 3; ++round) {
      EXPECT_NO_THROW(s.a.incoming()) << round;
      EXPECT_NO_THROW(s.a.full()) << round;
      s.b.pullFrom(s.a);
      s.b.incoming();
      s.b.full();
      s.a.pullFrom(s.b);
    }
    const auto named =
        std::count_if(s.a.warnings.begin(), s.a.warnings.end(), [&](const std::string& warning) {
          return warning.find("the journal of notes written " + file + " ") != std::string::npos;
        });
    EXPECT_EQ(named, 1);
    EXPECT_FALSE(fs::is_directory(file));
    EXPECT_EQ(fs::exists(fs::symlink_status(file + ".damaged")), damage.setAside);
    for (auto* device : {&s.a, &s.b}) {
      for (int n = 0; n < BothEdited::kNotes; ++n) {
        // The note, and any copy kept beside it.
        std::string all;
        for (const auto& [path, note] : device->tree.files())
          if (path.starts_with(BothEdited::path(n).substr(0, BothEdited::path(n).size() - 3))) all += note;
        for (const char* line : {"tok-a\n", "tok-b1\n", "tok-b2\n", "line one\n", "line two\n"})
          EXPECT_NE(all.find(line), std::string::npos) << n << " " << line << " in " << all;
      }
    }
  }
}

// The same crash, then before this device runs again its user appends a line to every note,
// whatever the crash left in it, and the partner adds another at the top; once, or with the run
// after the restart killed too while it merges and both editing again before the next. What the
// daemon wrote is its own text, which the user's edit is merged onto: no note gets a conflict
// block, and a note whose merge never landed is merged from the text the user edited.
TEST(NoteSyncCrash, TheUsersEditOfANoteMergedJustBeforeACrashIsMergedOntoIt) {
  int changes = 0;
  {
    BothEdited clean(true);
    EXPECT_EQ(clean.a.full().merged, BothEdited::kNotes);
    changes = clean.files->changes;
  }
  // The run after a restart is killed in its full check, after its incoming pass recorded what
  // it recognised, or in a full check alone, the journal then holding the writes of both.
  struct Kills {
    int kills;
    bool incomingFirst;
  };
  for (const auto [kills, incomingFirst] : {Kills{1, true}, Kills{2, true}, Kills{2, false}}) {
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE(std::to_string(kills) + " kills, the first at change " + std::to_string(n) +
                   (incomingFirst ? "" : ", no incoming pass"));
      BothEdited s(true);
      std::string top;
      std::string mine = "tok-a\n";
      for (int kill = 1; kill <= kills; ++kill) {
        // A run after the restart: its incoming pass, then the full check that is killed.
        if (kill > 1 && incomingFirst) s.a.incoming();
        s.files->changes = 0;
        s.files->stopAt = kill == 1 ? n : std::min(n, BothEdited::kNotes);
        s.lanes->down = true;
        EXPECT_THROW(s.a.full(), testing::Stopped);
        s.files->stopAt = 0;
        s.lanes->down = false;
        s.files->crash();
        const std::string line = "tok-a" + std::to_string(kill + 1) + "\n";
        const std::string above = "tok-b" + std::to_string(kill + 1) + "\n";
        for (int note = 0; note < BothEdited::kNotes; ++note) {
          s.a.tree.put(BothEdited::path(note), s.a.tree.get(BothEdited::path(note)).value_or("") + line);
          s.b.tree.put(BothEdited::path(note), above + s.b.tree.get(BothEdited::path(note)).value_or(""));
        }
        mine += line;
        top = above + top;
        EXPECT_EQ(s.b.full().published, BothEdited::kNotes);
        s.a.pullFrom(s.b);
        s.restart();
      }
      s.expectMergedWithoutConflict("after the kills", top, mine);
    }
  }
}

// Notes in step on both devices, each "line one"; then the partner added "line two" to each, which
// this device took in and has not written yet. This device keeps the journal of notes written.
struct PartnerAddedALine {
  static constexpr std::string_view kBefore = "line one\n", kAfter = "line one\nline two\n";
  static std::string path(int n) { return "Events/Lunch/Plan " + std::to_string(n) + ".md"; }
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  test::ScratchDirectory state;

  explicit PartnerAddedALine(int notes) {
    a.sync->journalWritesIn(state / "notes-written");
    a.event("e1", "Lunch");
    b.pullFrom(a);
    for (int n = 0; n < notes; ++n) a.tree.put(path(n), std::string(kBefore));
    EXPECT_EQ(a.full().published, notes);
    b.pullFrom(a);
    EXPECT_EQ(b.incoming().written, notes);
    for (int n = 0; n < notes; ++n) b.tree.put(path(n), std::string(kAfter));
    EXPECT_EQ(b.full().published, notes);
    a.pullFrom(b);
    files->changes = 0;
  }
  void restart() {
    a.restart();
    a.sync->journalWritesIn(state / "notes-written");
  }
};

// The partner added a line to every note; this device's incoming pass, or its full check, is
// killed at any change of the notes folder while it writes that line into them. Before the
// restart the user deletes some notes that show the line and renames the others that show it.
// The journal proves what was written where: each note deleted stays deleted (withdrawn on both
// devices), each renamed one is there once, under its new name, and a note the kill left
// unwritten gets the line, on both devices, with no conflict copy.
TEST(NoteSyncCrash, NotesDeletedOrRenamedAfterAKillStayDeletedOrRenamed) {
  constexpr int kNotes = 6;
  const auto path = PartnerAddedALine::path;
  const auto renamed = [](int n) { return "Events/Lunch/Renamed " + std::to_string(n) + ".md"; };
  const std::string before(PartnerAddedALine::kBefore), after(PartnerAddedALine::kAfter);
  const auto make = [&] { return std::make_unique<PartnerAddedALine>(kNotes); };
  for (const bool full : {false, true}) {
    int changes = 0;
    {
      auto clean = make();
      EXPECT_EQ((full ? clean->a.full() : clean->a.incoming()).written, kNotes);
      changes = clean->files->changes;
    }
    ASSERT_GE(changes, kNotes);
    for (int stop = 1; stop <= changes; ++stop) {
      SCOPED_TRACE(std::string(full ? "full check" : "incoming pass") + " killed at change " +
                   std::to_string(stop));
      auto s = make();
      s->files->stopAt = stop;
      EXPECT_THROW(full ? s->a.full() : s->a.incoming(), testing::Stopped);
      s->files->stopAt = 0;
      // What the user does with the notes that show the line: removes one, renames the next.
      std::map<int, char> done;  // 'd' deleted, 'r' renamed
      const std::string root = s->a.tree.rootPath() + "/";
      for (int n = 0; n < kNotes; ++n) {
        if (s->a.tree.get(path(n)) != after) continue;
        done[n] = done.size() % 2 == 0 ? 'd' : 'r';
        if (done[n] == 'd') {
          std::filesystem::remove(root + path(n));
        } else {
          std::filesystem::rename(root + path(n), root + renamed(n));
        }
      }
      s->restart();
      int conflicts = 0;
      for (int round = 0; round < 2; ++round) {
        s->a.incoming();
        conflicts += s->a.full().conflicts;
        s->b.pullFrom(s->a);
        s->b.incoming();
        conflicts += s->b.full().conflicts;
        s->a.pullFrom(s->b);
      }
      EXPECT_EQ(conflicts, 0);
      for (auto* device : {&s->a, &s->b}) {
        for (int n = 0; n < kNotes; ++n) {
          const auto how = done.find(n);
          const char what = how == done.end() ? 'w' : how->second;
          EXPECT_EQ(device->tree.get(path(n)), what == 'w' ? std::optional(after) : std::nullopt) << n;
          EXPECT_EQ(device->tree.get(renamed(n)), what == 'r' ? std::optional(after) : std::nullopt) << n;
        }
      }
    }
  }
}

// A full check, or an incoming pass, that writes the partner's line into every note is cut
// short: one write fails at any change of the notes folder and a kill ends the pass, or a kill
// comes at any change, the instant between a note's entry in the journal and its new text taking
// its name included. The user then deletes each note that still shows the text before the line.
// No write landed there, so the user removed a note without seeing the line: as at any other
// time, the partner's edit comes back, on both devices, once and with nothing beside it, rather
// than being withdrawn.
TEST(NoteSyncCrash, ANoteWhoseWriteHadNotLandedAtAKillIsNotTakenForRemovedAfterIt) {
  constexpr int kNotes = 4;
  const auto path = PartnerAddedALine::path;
  const std::string before(PartnerAddedALine::kBefore), after(PartnerAddedALine::kAfter);
  const auto make = [&] { return std::make_unique<PartnerAddedALine>(kNotes); };
  std::string all;
  for (int n = 0; n < kNotes; ++n) all += after;
  for (const bool full : {true, false}) {
    int changes = 0;
    {
      auto clean = make();
      EXPECT_EQ((full ? clean->a.full() : clean->a.incoming()).written, kNotes);
      changes = clean->files->changes;
    }
    for (const bool fails : {true, false}) {
      for (int at = 1; at <= changes - (fails ? 1 : 0); ++at) {
        SCOPED_TRACE(std::string(full ? "full check" : "incoming pass") +
                     (fails ? ": the change " : ": killed at change ") + std::to_string(at) +
                     (fails ? " failed" : ""));
        auto s = make();
        // A pass with a failed write is killed as it saves what it did.
        s->files->failAt = fails ? at : 0;
        s->files->stopAt = fails ? 0 : at;
        s->a.ledgerBlob->stopAt = fails ? s->a.ledgerBlob->writes + 1 : 0;
        try {
          full ? s->a.full() : s->a.incoming();
        } catch (const testing::Stopped&) {
        } catch (const StateError&) {
        }
        s->files->failAt = 0;
        s->files->stopAt = 0;
        s->a.ledgerBlob->stopAt = 0;
        for (int n = 0; n < kNotes; ++n) {
          if (s->a.tree.get(path(n)) == before) std::filesystem::remove(s->a.tree.rootPath() + "/" + path(n));
        }
        s->restart();
        testing::syncRounds(s->a, s->b, 2);
        for (auto* device : {&s->a, &s->b}) EXPECT_EQ(testing::textsFrom(*device, "Events/Lunch/Plan "), all);
      }
    }
  }
}

// The journal reads back what was synced; a last entry torn by a crash is passed over, and cut
// off before the next append so that what follows it reads too.
TEST(NoteWriteJournal, ReadsWholeEntriesAndCutsOffATornOne) {
  test::ScratchDirectory scratch;
  const std::string file = scratch / "notes-written";
  const NoteWriteJournal::Entry first{"cal-1", "note:e1:Plan.md", fingerprint("merged"), "line\n\nw 1 2 3\n"};
  const NoteWriteJournal::Entry second{"cal-1", "note:e1:a b.md", fingerprint(""), ""};
  const NoteWriteJournal::Entry third{"cal-2", "note:e2:x.md", fingerprint("x"), "x"};
  NoteWriteJournal journal(file);
  // Missing, as between runs that write: nothing to tell.
  EXPECT_TRUE(journal.read().empty());
  EXPECT_EQ(journal.damage(), std::nullopt);
  EXPECT_FALSE(journal.mayHold());
  journal.add(first);
  journal.add(second);
  journal.sync();
  EXPECT_EQ(journal.read(), (std::vector<NoteWriteJournal::Entry>{first, second}));
  const std::string whole = NoteWriteJournal::encode(first) + NoteWriteJournal::encode(second);
  const std::string torn = NoteWriteJournal::encode(third);
  for (std::size_t cut = 1; cut < torn.size(); ++cut) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << whole << torn.substr(0, cut);
    }
    NoteWriteJournal again(file);
    EXPECT_EQ(again.read(), (std::vector<NoteWriteJournal::Entry>{first, second})) << cut;
    // A crash as it was appended, or damage: nothing here tells which.
    EXPECT_EQ(again.damage(), "holds 2 entries, then " + std::to_string(cut) +
                                  (cut == 1 ? " byte" : " bytes") +
                                  " that are no whole entry (cut short, or damaged)")
        << cut;
    again.add(third);
    again.sync();
    EXPECT_EQ(again.read(), (std::vector<NoteWriteJournal::Entry>{first, second, third})) << cut;
    EXPECT_EQ(again.damage(), std::nullopt) << cut;
  }
  // Emptied in place down to its first line, so that the next pass's sync makes only its
  // contents durable and an emptied journal is not taken for a damaged one; what is added then
  // reads alone.
  journal.clear();
  EXPECT_EQ(std::filesystem::file_size(file), NoteWriteJournal::kHead.size());
  NoteWriteJournal emptied(file);
  EXPECT_TRUE(emptied.read().empty());
  EXPECT_EQ(emptied.damage(), std::nullopt);
  EXPECT_FALSE(emptied.mayHold());
  emptied.add(third);
  emptied.sync();
  EXPECT_EQ(NoteWriteJournal(file).read(), (std::vector<NoteWriteJournal::Entry>{third}));
}

// An entry that keeps the text written and the one it replaced reads back whole: a merge's, a
// write of the base itself over a note, one where no note was, and empty texts; and beside an
// entry as an earlier version wrote it. A torn last one is passed over and cut off.
TEST(NoteWriteJournal, KeepsTheTextWrittenAndTheTextItReplaced) {
  test::ScratchDirectory scratch;
  const std::string file = scratch / "notes-written";
  using Entry = NoteWriteJournal::Entry;
  const std::vector<Entry> entries{
      {"cal-1", "note:e1:Plan.md", fingerprint("a\nb\nc\n"), "a\nc\n", true, "a\nb\nc\n", "b\nc\n"},
      {"cal-1", "note:e1:Plan.md", fingerprint("x\n"), "x\n", true, "x\n", "t 1 2 3 4 = -\n"},
      {"cal-1", "note:e1:New.md", fingerprint("new"), "new", true, "new", std::nullopt},
      {"cal-1", "note:e1:a b.md", fingerprint(""), "", true, "", ""},
      {"cal-2", "note:e2:x.md", fingerprint("x"), "x"},
  };
  NoteWriteJournal journal(file);
  for (const auto& entry : entries) journal.add(entry);
  journal.sync();
  EXPECT_EQ(journal.read(), entries);
  std::string whole;
  for (const auto& entry : entries) whole += NoteWriteJournal::encode(entry);
  const std::string torn = NoteWriteJournal::encode(entries[0]);
  for (std::size_t cut = 1; cut < torn.size(); ++cut) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << whole << torn.substr(0, cut);
    }
    NoteWriteJournal again(file);
    EXPECT_EQ(again.read(), entries) << cut;
    again.add(entries[1]);
    again.sync();
    auto more = entries;
    more.push_back(entries[1]);
    EXPECT_EQ(again.read(), more) << cut;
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
    EXPECT_EQ(files::NativeFiles::syncReachesDisk({1, kind, type}), reaches)
        << std::hex << kind << " " << type;
}

}  // namespace
}  // namespace vostrelle::notes
