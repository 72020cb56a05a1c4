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
#include <vector>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

// The identity of the "Events" folder last in step, remembered here rather than in a file.
struct InMemory {
  std::optional<NotesLocation::FolderIdentity> kept;
  EventsInStepMemory memory() {
    return {[this]() -> std::optional<EventsInStepMemory::Recalled> {
              return kept ? std::optional(EventsInStepMemory::Recalled{kept, true}) : std::nullopt;
            },
            [this](const std::optional<NotesLocation::FolderIdentity>& identity) { kept = identity; }};
  }
};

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
  InMemory folder;
  const EventsInStepMemory memory = folder.memory();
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

// This device shares a line typed into "Soup"; the partner, which never saw it, edits "Soup"
// three times, and its version wins the record. Beside the habits of ordinary use, this device's
// vault and notes folder go back to copies taken while both held "Soup", so that neither its
// ledger nor its folder knows that line: the folder comes back as a new folder (the ledger is
// forgotten) or in place (the ledger, back with the vault, is in step with the stale text). The
// version this device shared then stands on its own lane only: it is weighed as the one in step,
// and its line ends on both devices beside the partner's. The ordinary habits are decided as
// ever: an undo of that line stands, and a record's version written into the folder is followed,
// with nothing merged and no copy kept.
TEST_F(NoteSyncFaults, AVersionSharedAfterTheOneInStepIsNeverDroppedForAPartnerVersionMadeWithoutIt) {
  enum class Habit {
    RestoredAsNewFolder,  // vault and notes folder back from copies; the folder is another one
    RestoredInPlace,      // vault and notes folder back from copies; the folder keeps its identity
    Undo,                 // the user takes the line out again, and that is shared too
    RemoteWritten,        // the partner's edit of the line was written here first
  };
  struct Case {
    const char* what;
    Habit habit;
    std::vector<std::string> lines, gone;
    bool mergedOrKept;  // a merge or a conflict copy is the way every line is kept
  };
  const std::vector<std::string> all{"Soup\n", "Tea\n", "Jam\n", "Bread\n", "Cheese\n"};
  const Case cases[] = {
      {"restored as a new folder: the ledger forgotten", Habit::RestoredAsNewFolder, all, {}, true},
      {"restored in place: the ledger in step with the stale text", Habit::RestoredInPlace, all, {}, true},
      {"an undo of the line stands",
       Habit::Undo,
       {"Soup\n", "Jam\n", "Bread\n", "Cheese\n"},
       {"Tea\n"},
       false},
      {"a record's version written here is followed", Habit::RemoteWritten, all, {}, false},
  };
  InMemory folder;
  const EventsInStepMemory memory = folder.memory();
  a.sync->rememberFolderWith(memory);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "Events/Lunch/agenda" + std::to_string(++n) + ".md";
    a.tree.put(path, "Soup\n");
    EXPECT_EQ(a.full().published, 1);
    b.pullFrom(a);
    b.incoming();
    ASSERT_EQ(b.tree.get(path), "Soup\n");
    const std::string events = a.tree.rootPath() + "/Events",
                      copy = a.tree.outsidePath() + "/Events-copy" + std::to_string(n);
    std::filesystem::copy(events, copy, std::filesystem::copy_options::recursive);
    const auto ledgers = a.ledgerBlob->text;

    a.tree.put(path, "Soup\nTea\n");
    EXPECT_EQ(a.full().published, 1);
    if (c.habit == Habit::Undo) {
      a.tree.put(path, "Soup\n");
      EXPECT_EQ(a.full().published, 1);
    }
    std::vector<std::string> partner{"Soup\nBread\n", "Jam\nSoup\nBread\n", "Jam\nSoup\nBread\nCheese\n"};
    if (c.habit == Habit::RemoteWritten) {
      b.pullFrom(a);
      b.incoming();
      partner = {"Soup\nTea\nBread\n", "Jam\nSoup\nTea\nBread\n", "Jam\nSoup\nTea\nBread\nCheese\n"};
    }
    for (std::size_t i = 0; i < partner.size(); ++i) {
      b.tree.put(path, partner[i]);
      EXPECT_EQ(b.full().published, 1);
      if (c.habit == Habit::RemoteWritten && i == 0) {
        a.pullFrom(b);
        a.incoming();
        ASSERT_EQ(a.tree.get(path), partner[0]);
      }
    }
    if (c.habit == Habit::RestoredAsNewFolder) {
      std::filesystem::remove_all(events);
      std::filesystem::rename(copy, events);
    } else if (c.habit == Habit::RestoredInPlace) {
      std::filesystem::copy(
          copy, events,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    if (c.habit == Habit::RestoredAsNewFolder || c.habit == Habit::RestoredInPlace) {
      a.ledgerBlob->text = ledgers;
      a.restart();
      a.sync->rememberFolderWith(memory);
    }
    a.pullFrom(b);
    b.pullFrom(a);
    const auto record = a.peer.engine->state().record(NoteMapping::recordId({"e1", path.substr(13)}));
    ASSERT_TRUE(record);
    ASSERT_EQ(NoteMapping::rebuild(*record, fingerprint)->version.text, partner.back());

    int mergedOrKept = 0;
    auto count = [&](const NoteSyncSummary& summary) { mergedOrKept += summary.merged + summary.conflicts; };
    for (int round = 0; round < 3; ++round) {
      count(a.incoming());
      count(a.full());
      b.pullFrom(a);
      count(b.incoming());
      count(b.full());
      a.pullFrom(b);
    }
    EXPECT_EQ(mergedOrKept > 0, c.mergedOrKept);
    const std::string stem = path.substr(0, path.size() - 3);
    auto agenda = [&](const testing::NotesDevice& device) {
      std::map<std::string, std::string> out;
      for (const auto& [name, text] : device.tree.files()) {
        if (name.starts_with(stem)) out[name] = text;
      }
      return out;
    };
    EXPECT_EQ(agenda(a), agenda(b));
    std::string texts;
    for (const auto& [name, text] : agenda(a)) texts += text;
    for (const auto& line : c.lines) EXPECT_NE(texts.find(line), std::string::npos) << "lost " << line;
    for (const auto& line : c.gone) EXPECT_EQ(texts.find(line), std::string::npos) << "back " << line;
    if (!c.mergedOrKept) {
      EXPECT_EQ(agenda(a), (std::map<std::string, std::string>{{path, partner.back()}}));
    }
  }
}

}  // namespace
}  // namespace vostrelle::notes
