// Faults of the disk while a pass writes notes: writes that fail, notes edited or saved over
// while the pass runs, and how often a pass writes and reads each file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::fingerprint;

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
  const auto note = sharing::sync::NoteMapping::rebuild(*record, fingerprint);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->version.text, name == "A.md" ? "a v3" : "plan v3");
  EXPECT_EQ(a.tree.get("Events/Lunch/" + name), note->version.text);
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

}  // namespace
}  // namespace vostrelle::notes
