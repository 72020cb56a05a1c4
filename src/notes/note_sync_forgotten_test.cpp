// An "Events" folder put back from a copy makes the ledger forget its versions; what it held is
// kept as evidence that lets a note follow its record where the local text is still the version
// last in step, and lets an edit of that very version (typed into a copy that came back with its
// vault) be shared; it changes nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using sharing::sync::NoteMapping;
using testing::fingerprint;

// The partner deletes or edits a note while this device is away; "Events" then goes back to a
// copy taken when both were in step, maybe edited by the user since. The record's own history
// decides where the copy still holds the version in step and the record took it on, or holds an
// edit of it that no version had and that lies nearer to it than to any other version: that edit
// is shared. Otherwise the note is weighed as at a first sync (a text the partner deleted is
// shared again, two texts are both kept): a copy older than the version in step, typed into,
// keeps both texts rather than drop the lines that version added.
TEST_F(NoteSyncFaults, AForgottenVersionLetsAnUnchangedNoteFollowItsRecordAndAnEditOfItBeShared) {
  enum class Since {
    Deleted,      // the partner deleted the note
    EditedTwice,  // the partner edited it twice from the version in step
    Beside,       // this device's version in step is its own edit, and the partner edited the one before
    Nothing,      // nothing changed the note since
    OwnLater,     // this device edited the note after the copy was taken
  };
  struct Case {
    const char* what;
    Since since;
    std::optional<std::string> copyText;  // the copy's text, when the user changed it
    std::optional<std::string> localAfter;
    std::optional<std::string> recordAfter;  // none: deleted
    int published, conflicts;
    bool restartFirst = false;
  };
  const std::string agreed = "Soup\n", edited = "Soup\nBread\nCheese\n", mine = "Soup\nJam\n",
                    tea = "Soup\nTea\n";
  const Case cases[] = {
      {"deleted, copy as in step: removed", Since::Deleted, std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"edited, copy as in step: the edit lands", Since::EditedTwice, std::nullopt, edited, edited, 0, 0},
      {"deleted, across a restart", Since::Deleted, std::nullopt, std::nullopt, std::nullopt, 0, 0, true},
      {"edited, across a restart", Since::EditedTwice, std::nullopt, edited, edited, 0, 0, true},
      {"deleted, copy edited since: shared again", Since::Deleted, mine, mine, mine, 1, 0},
      {"edited, copy edited since: both kept", Since::EditedTwice, mine, edited, edited, 0, 1},
      {"edited beside our own version: both kept, not merged", Since::Beside, std::nullopt, tea, tea, 0, 1},
      {"unchanged, copy typed into: the edit is shared", Since::Nothing, tea, tea, tea, 1, 0},
      {"unchanged, copy typed into, across a restart", Since::Nothing, tea, tea, tea, 1, 0, true},
      {"copy older than our later edit, typed into: both kept", Since::OwnLater, mine, "Soup\nBread\n",
       "Soup\nBread\n", 0, 1},
  };
  using Identity = NotesLocation::FolderIdentity;
  using Recalled = EventsInStepMemory::Recalled;
  std::optional<Identity> kept;
  const EventsInStepMemory memory{[&]() -> std::optional<Recalled> {
                                    return kept ? std::optional(Recalled{kept, true}) : std::nullopt;
                                  },
                                  [&](const std::optional<Identity>& identity) { kept = identity; }};
  a.sync->rememberFolderWith(memory);
  const std::string events = a.tree.rootPath() + "/Events";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "note" + std::to_string(++n) + ".md";
    const NoteAddress address{"e1", path};
    const auto id = NoteMapping::recordId(address);
    a.tree.put("Events/Lunch/" + path, agreed);
    EXPECT_EQ(a.full().published, 1);
    if (c.since == Since::Beside) {
      a.tree.put("Events/Lunch/" + path, mine);
      EXPECT_EQ(a.full().published, 1);
    }
    b.pullFrom(a);
    const std::string copy = a.tree.outsidePath() + "/Events-" + std::to_string(n);
    std::filesystem::copy(events, copy, std::filesystem::copy_options::recursive);
    if (c.copyText) std::ofstream(copy + "/Lunch/" + path, std::ios::trunc) << *c.copyText;

    if (c.since == Since::Deleted) {
      b.peer.engine->remove(id);
    } else if (c.since == Since::OwnLater) {
      a.tree.put("Events/Lunch/" + path, "Soup\nBread\n");
      EXPECT_EQ(a.full().published, 1);
    } else if (c.since == Since::Nothing) {
    } else if (c.since == Since::EditedTwice) {
      b.sync->publish(*b.peer.engine, address, "Soup\nBread\n", fingerprint(agreed));
      b.sync->publish(*b.peer.engine, address, edited, fingerprint("Soup\nBread\n"));
    } else {
      b.sync->publish(*b.peer.engine, address, tea, fingerprint(agreed));
    }
    a.pullFrom(b);
    std::filesystem::remove_all(events);
    std::filesystem::rename(copy, events);
    if (c.restartFirst) {
      ASSERT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);
      a.restart();
      a.sync->rememberFolderWith(memory);
    }

    a.incoming();
    const auto summary = a.full();
    EXPECT_EQ(summary.published, c.published);
    EXPECT_EQ(summary.conflicts, c.conflicts);
    EXPECT_EQ(summary.merged, 0);
    EXPECT_EQ(a.tree.get("Events/Lunch/" + path), c.localAfter);
    const auto record = a.peer.engine->state().record(id);
    EXPECT_EQ(record ? NoteMapping::rebuild(*record, fingerprint)->version.text : std::nullopt,
              c.recordAfter);
    // Settled: the next check finds nothing to do.
    EXPECT_EQ(a.full(), NoteSyncSummary{});
  }
}

// This device shares a line typed into "Soup"; its vault and notes folder then go back to copies
// taken while both devices held "Soup", so neither its ledger nor its folder knows that line. The
// partner, which never saw it, edited "Soup" twice, and its version wins the record. The version
// this device shared stands on its own lane only: it is weighed as the one in step here, and its
// line ends on both devices beside the partner's.
TEST_F(NoteSyncFaults, ALineSharedBeforeTheFolderCameBackStaleOutlivesAPartnerVersionThatWon) {
  using Identity = NotesLocation::FolderIdentity;
  using Recalled = EventsInStepMemory::Recalled;
  std::optional<Identity> kept;
  const EventsInStepMemory memory{[&]() -> std::optional<Recalled> {
                                    return kept ? std::optional(Recalled{kept, true}) : std::nullopt;
                                  },
                                  [&](const std::optional<Identity>& identity) { kept = identity; }};
  a.sync->rememberFolderWith(memory);
  const std::string path = "Events/Lunch/agenda.md";
  a.tree.put(path, "Soup\n");
  EXPECT_EQ(a.full().published, 1);
  b.pullFrom(a);
  b.incoming();
  ASSERT_EQ(b.tree.get(path), "Soup\n");
  const std::string events = a.tree.rootPath() + "/Events", copy = a.tree.outsidePath() + "/Events-copy";
  std::filesystem::copy(events, copy, std::filesystem::copy_options::recursive);
  const auto ledgers = a.ledgerBlob->text;

  a.tree.put(path, "Soup\nTea\n");
  EXPECT_EQ(a.full().published, 1);
  for (const char* text : {"Soup\nBread\n", "Jam\nSoup\nBread\n"}) {
    b.tree.put(path, text);
    EXPECT_EQ(b.full().published, 1);
  }
  std::filesystem::remove_all(events);
  std::filesystem::rename(copy, events);
  a.ledgerBlob->text = ledgers;
  a.restart();
  a.sync->rememberFolderWith(memory);
  a.pullFrom(b);
  b.pullFrom(a);
  const auto record = a.peer.engine->state().record(NoteMapping::recordId({"e1", "agenda.md"}));
  ASSERT_TRUE(record);
  ASSERT_EQ(NoteMapping::rebuild(*record, fingerprint)->version.text, "Jam\nSoup\nBread\n");

  for (int round = 0; round < 3; ++round) {
    a.incoming();
    a.full();
    b.pullFrom(a);
    b.incoming();
    b.full();
    a.pullFrom(b);
  }
  auto notes = [](const NotesDevice& device) {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : device.tree.files()) {
      if (name.starts_with("Events/")) out[name] = text;
    }
    return out;
  };
  EXPECT_EQ(notes(a), notes(b));
  for (const NotesDevice* device : {&a, &b}) {
    std::string agenda;
    for (const auto& [name, text] : notes(*device)) {
      if (name.starts_with("Events/Lunch/agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Tea\n", "Bread\n", "Jam\n"})
      EXPECT_NE(agenda.find(line), std::string::npos) << (device == &a ? "A" : "B") << " lost " << line;
  }
}

}  // namespace
}  // namespace vostrelle::notes
