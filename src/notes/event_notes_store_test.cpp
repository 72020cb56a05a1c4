#include "notes/event_notes_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::TestTree;
using testing::TreeKind;

const std::string kClaim = ".vostrelle-event";

std::string claimOf(const std::string& id) {
  return "event_id: " + id + "\n";
}

TEST(EventNotesClaim, ReadingClaimFiles) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"event_id: abc\n", "abc"},
      {"event_id:abc", "abc"},
      {"title: x\nother: y\nevent_id: abc\n", "abc"},
      {"Event_ID: abc\n", std::nullopt},
      {" event_id: abc\n", std::nullopt},
      {"event_id:   \nevent_id: later\n", std::nullopt},
      {"x: y\r\nevent_id: crlf\r\n", "crlf"},
      {"x\revent_id: cr\r", "cr"},
      {"event_id:  spaced \t\n", "spaced"},
      {"", std::nullopt},
      {"event_id_json: \" a\\nb \"\n", " a\nb "},
      {"event_id_json: not json\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EventNotesStore::parseClaim(c.text), c.id) << c.text;
}

TEST(EventNotesClaim, EveryIdReadsBackAsWritten) {
  for (const std::string& id :
       {std::string("abc"), std::string(" padded "), std::string("line\nbreak"), std::string("cr\rid"),
        std::string(""), std::string("\t"), std::string("a\0b", 3), std::string("event_id: nested")}) {
    EXPECT_EQ(EventNotesStore::parseClaim(EventNotesStore::claimText(id)), id) << id;
  }
  EXPECT_EQ(EventNotesStore::claimText("abc"), "event_id: abc\n");
}

class EventNotesStoreTest : public ::testing::TestWithParam<TreeKind> {
 protected:
  TestTree tree{GetParam()};
  EventNotesStore store{tree.location(), [this](const std::string& m) { warnings.push_back(m); }};
  std::vector<std::string> warnings;
  NotesEvent lunch{"e1", "Lunch"};

  std::string nameOf(const std::shared_ptr<NotesFolder>& folder) {
    return folder ? folder->name() : "(none)";
  }
};

TEST_P(EventNotesStoreTest, FindsClaimedAndUnclaimedFoldersOfTheNameSeries) {
  EXPECT_EQ(store.findEventFolder(lunch), nullptr);  // no events folder
  tree.put("Events/Lunch/" + kClaim, claimOf("other"));
  tree.makeFolder("Events/Lunch (2)");
  EXPECT_EQ(nameOf(store.findEventFolder(lunch)), "Lunch (2)");
  EXPECT_EQ(tree.get("Events/Lunch (2)/" + kClaim), claimOf("e1"));
  EXPECT_EQ(store.folderNameHint("e1"), "Lunch (2)");

  NotesEvent gap{"e2", "Gap"};
  tree.put("Events/Gap/" + kClaim, claimOf("other"));
  tree.makeFolder("Events/Gap (3)");
  EXPECT_EQ(store.findEventFolder(gap), nullptr);  // the series stops at the missing Gap (2)

  NotesEvent noId{std::nullopt, "Loose"};
  tree.makeFolder("Events/Loose");
  EXPECT_EQ(nameOf(store.findEventFolder(noId)), "Loose");
  EXPECT_EQ(tree.get("Events/Loose/" + kClaim), std::nullopt);
}

TEST_P(EventNotesStoreTest, KeepsOrMovesAClaimedFolderAfterItsTitle) {
  tree.put("Events/Lunch (3)/" + kClaim, claimOf("e1"));
  EXPECT_EQ(nameOf(store.findEventFolder(lunch)), "Lunch (3)");

  NotesEvent trip{"t", "Trip"};
  tree.put("Events/Old title/" + kClaim, claimOf("t"));
  tree.put("Events/Old title/Description.md", "desc");
  tree.put("Events/Old title/sub/deep.md", "deep");
  EXPECT_EQ(nameOf(store.findEventFolder(trip)), "Trip");
  auto files = tree.files();
  EXPECT_EQ(files.count("Events/Old title/Description.md"), 0u);
  EXPECT_EQ(files["Events/Trip/" + kClaim], claimOf("t"));
  EXPECT_EQ(files["Events/Trip/Description.md"], "desc");
  EXPECT_EQ(files["Events/Trip/sub/deep.md"], "deep");
  EXPECT_EQ(store.folderNameHint("t"), "Trip");

  NotesEvent party{"p", "Party"};
  tree.put("Events/Earlier/" + kClaim, claimOf("p"));
  tree.put("Events/Party/mine.md", "a user's note");
  EXPECT_EQ(nameOf(store.findEventFolder(party)), "Earlier");

  // A folder of the title with nothing in it, or nothing but an empty claim file (what a move
  // stopped early leaves), does not keep the event's folder from its title.
  NotesEvent walk{"w", "Walk"};
  tree.put("Events/Before walk/" + kClaim, claimOf("w"));
  tree.put("Events/Before walk/route.md", "route");
  tree.put("Events/Walk/" + kClaim, "");
  EXPECT_EQ(nameOf(store.findEventFolder(walk)), "Walk");
  EXPECT_EQ(tree.get("Events/Walk/route.md"), "route");
  NotesEvent swim{"s", "Swim"};
  tree.put("Events/Before swim/" + kClaim, claimOf("s"));
  tree.makeFolder("Events/Swim");
  EXPECT_EQ(nameOf(store.findEventFolder(swim)), "Swim");
}

TEST_P(EventNotesStoreTest, AStaleCacheEntryIsReplacedByTheScan) {
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  EXPECT_EQ(nameOf(store.findEventFolder(lunch)), "Lunch");
  // The user renames the folder to a name of the series.
  tree.put("Events/Lunch (7)/" + kClaim, claimOf("e1"));
  tree.events()->folder("Lunch")->remove();
  EXPECT_EQ(nameOf(store.findEventFolder(lunch)), "Lunch (7)");
  EXPECT_EQ(store.folderNameHint("e1"), "Lunch (7)");
}

TEST_P(EventNotesStoreTest, DocumentsAtPathsTemplatesAndMarkdown) {
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Lunch/Description.md", "top");
  tree.put("Events/Lunch/.templates/Description.md", "template");
  tree.put("Events/Lunch/sub/Description.md", "sub");
  tree.put("Events/Lunch/.templates/sub/Description.md", "deep template");
  tree.put("Events/Lunch/notes.txt", "t");
  tree.put("Events/Lunch/UPPER.MD", "u");
  EXPECT_EQ(store.documentAt(lunch, "Description.md", true)->read(), "template");
  EXPECT_EQ(store.documentAt(lunch, "Description.md", false)->read(), "top");
  EXPECT_EQ(store.documentAt(lunch, "sub/Description.md", true)->read(), "sub");
  EXPECT_EQ(store.documentAt(lunch, "missing/x.md", false), nullptr);
  EXPECT_EQ(store.documentAt(lunch, kClaim, false), nullptr);
  std::vector<std::string> names;
  for (const auto& d : EventNotesStore::markdown(*store.findEventFolder(lunch))) names.push_back(d->name());
  EXPECT_EQ(names, (std::vector<std::string>{"Description.md"}));
}

TEST_P(EventNotesStoreTest, WritingMakesClaimsAndNumbersFolders) {
  EXPECT_TRUE(store.writeAt(lunch, "Description.md", "hello"));
  EXPECT_EQ(tree.get("Events/Lunch/" + kClaim), claimOf("e1"));
  EXPECT_EQ(tree.get("Events/Lunch/Description.md"), "hello");

  NotesEvent other{"e2", "Lunch"};
  EXPECT_TRUE(store.writeAt(other, "sub/deeper/x.md", "x"));
  EXPECT_EQ(tree.get("Events/Lunch (2)/sub/deeper/x.md"), "x");
  NotesEvent third{"e3", "Lunch"};
  EXPECT_TRUE(store.writeAt(third, "a.md", "a"));
  EXPECT_EQ(tree.get("Events/Lunch (3)/" + kClaim), claimOf("e3"));

  NotesEvent noId{std::nullopt, "Lunch"};
  EXPECT_TRUE(store.writeAt(noId, "a.md", "loose"));
  EXPECT_EQ(tree.get("Events/Lunch (4)/a.md"), "loose");
  EXPECT_EQ(tree.get("Events/Lunch (4)/" + kClaim), std::nullopt);
}

TEST_P(EventNotesStoreTest, WritingAPathWritesTheOneFileItNamesAndNeverATemplateOfThatName) {
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Lunch/.templates/x.md", "template");
  EXPECT_TRUE(store.writeAt(lunch, "x.md", "note"));
  EXPECT_EQ(tree.get("Events/Lunch/x.md"), "note");
  EXPECT_EQ(tree.get("Events/Lunch/.templates/x.md"), "template");
  EXPECT_TRUE(store.writeAt(lunch, ".templates/x.md", "new template"));
  EXPECT_EQ(tree.get("Events/Lunch/.templates/x.md"), "new template");
  EXPECT_EQ(tree.get("Events/Lunch/x.md"), "note");
  EXPECT_TRUE(store.writeAt(lunch, "sub/x.md", "s"));
  EXPECT_EQ(tree.get("Events/Lunch/sub/x.md"), "s");
}

// Lookups see no events folder, so every write makes a new folder: how a folder of the same
// claim shows up between the lookups and the making.
struct HidingLocation final : NotesLocation {
  explicit HidingLocation(std::shared_ptr<NotesLocation> wrapped) : inner(std::move(wrapped)) {}
  std::shared_ptr<NotesFolder> events(bool create) override { return create ? inner->events(true) : nullptr; }
  std::shared_ptr<NotesLocation> inner;
};

TEST_P(EventNotesStoreTest, ClaimedDuplicatesMergeIntoTheKeeperWithoutLosingText) {
  tree.put("Events/A/" + kClaim, claimOf("e1"));
  tree.put("Events/A/Description.md", "keeper");
  tree.put("Events/A/blank.md", "  ");
  tree.put("Events/A/both.md", "mine");
  tree.put("Events/B/" + kClaim, claimOf("e1"));
  tree.put("Events/B/blank.md", "theirs");
  tree.put("Events/B/only.md", "only");
  tree.put("Events/B/both.md", "different");
  // A user's file holds the title's name: the new folder takes the next free name.
  tree.put("Events/Lunch", "a user's file");
  EventNotesStore hiding(std::make_shared<HidingLocation>(tree.location()),
                         [this](const std::string& m) { warnings.push_back(m); });
  EXPECT_TRUE(hiding.writeAt(lunch, "written.md", "w"));
  auto files = tree.files();
  EXPECT_EQ(files["Events/Lunch"], "a user's file");
  EXPECT_EQ(files.count("Events/B/only.md"), 0u);
  EXPECT_EQ(files.count("Events/Lunch (2)/" + kClaim), 0u);
  EXPECT_EQ(files["Events/A/only.md"], "only");
  EXPECT_EQ(files["Events/A/blank.md"], "theirs");
  EXPECT_EQ(files["Events/A/both.md"], "mine");
  EXPECT_EQ(files["Events/A/both (conflict).md"], "different");
  EXPECT_EQ(files["Events/A/written.md"], "w");
  EXPECT_EQ(hiding.folderNameHint("e1"), "A");
  EXPECT_FALSE(warnings.empty());
}

TEST_P(EventNotesStoreTest, WithoutADescriptionTheNewFolderKeeps) {
  tree.put("Events/Zed/" + kClaim, claimOf("e1"));
  tree.put("Events/Zed/z.md", "z");
  tree.put("Events/Zed/Description.md", " ");
  EventNotesStore hiding(std::make_shared<HidingLocation>(tree.location()));
  EXPECT_TRUE(hiding.writeAt(lunch, "a.md", "a"));
  auto files = tree.files();
  EXPECT_EQ(files.count("Events/Zed/z.md"), 0u);
  EXPECT_EQ(files["Events/Lunch/z.md"], "z");
  EXPECT_EQ(files["Events/Lunch/a.md"], "a");
  EXPECT_EQ(files["Events/Lunch/" + kClaim], claimOf("e1"));
}

// On disk, where a note that is not UTF-8 cannot be copied and a link out of the notes folder
// is never listed: neither is lost, nor does a part-way copy stay for another event to adopt.
TEST(EventNotesOnDisk, WhatCannotBeCopiedOrMergedStaysWhereItWas) {
  auto files = std::make_shared<testing::FaultyFiles>();
  files->renames = false;
  TestTree tree(TreeKind::Disk, files);
  EventNotesStore store(tree.location(), [](const std::string&) {});
  namespace fs = std::filesystem;
  tree.put("Events/Old/" + kClaim, claimOf("e1"));
  tree.put("Events/Old/a.md", "a");
  tree.put("Events/Old/image.md", std::string("\xff\xd8\xff", 3));
  auto before = tree.everything();
  EXPECT_EQ(store.findEventFolder({"e1", "New"})->name(), "Old");
  EXPECT_EQ(tree.everything(), before);
  EXPECT_EQ(store.findEventFolder({"e3", "New"}), nullptr);

  // A second folder claimed by the same event is merged into the first; the user's link in it
  // keeps it, without its claim or any note.
  tree.put("Events/Zed/" + kClaim, claimOf("e1"));
  tree.put("Events/Zed/z.md", "z");
  fs::create_directory_symlink(tree.outsidePath(), tree.rootPath() + "/Events/Zed/link");
  EventNotesStore restarted(tree.location(), [](const std::string&) {});
  EXPECT_EQ(restarted.findEventFolder({"e1", "Old"})->name(), "Old");
  EXPECT_EQ(tree.get("Events/Old/z.md"), "z");
  EXPECT_EQ(tree.get("Events/Zed/z.md"), std::nullopt);
  EXPECT_EQ(tree.get("Events/Zed/" + kClaim), std::nullopt);
  EXPECT_EQ(fs::read_symlink(tree.rootPath() + "/Events/Zed/link"), tree.outsidePath());
}

// A note the user edits between its copy into the kept folder and its removal stays in the
// second folder with that folder's claim; the store's next lookup merges it then, without a
// restart.
TEST(EventNotesOnDisk, ANoteEditedDuringAMergeIsMergedAtTheNextLookup) {
  auto files = std::make_shared<testing::FaultyFiles>();
  TestTree tree(TreeKind::Disk, files);
  EventNotesStore store(tree.location(), [](const std::string&) {});
  tree.put("Events/A/" + kClaim, claimOf("e1"));
  tree.put("Events/A/Description.md", "keeper");
  tree.put("Events/B/" + kClaim, claimOf("e1"));
  tree.put("Events/B/only.md", "only");
  const std::string edited = tree.rootPath() + "/Events/B/only.md";
  bool copied = false;
  int readsSinceCopy = 0;
  files->beforeRead = [&](const std::string& path) {
    if (path.ends_with("/Events/A/only.md")) copied = true;
    // The copy reads its source once more after reading it back; the next read is the removal's.
    if (path == edited && copied && ++readsSinceCopy == 2) std::ofstream(edited, std::ios::trunc) << "edited";
  };
  EXPECT_EQ(store.findEventFolder({"e1", "A"})->name(), "A");
  files->beforeRead = nullptr;
  ASSERT_EQ(tree.get("Events/B/only.md"), "edited");
  EXPECT_EQ(tree.get("Events/A/only.md"), "only");

  EXPECT_EQ(store.findEventFolder({"e1", "A"})->name(), "A");
  EXPECT_EQ(tree.get("Events/A/only (conflict).md"), "edited");
  EXPECT_EQ(tree.get("Events/A/only.md"), "only");
  EXPECT_EQ(tree.get("Events/B/only.md"), std::nullopt);
  EXPECT_EQ(tree.get("Events/B/" + kClaim), std::nullopt);
}

// Another writer's claim that replaced this copy's claim on the new folder stays when the copy
// gives up.
TEST(EventNotesOnDisk, AMoveThatLosesItsNewFolderToAnotherClaimLeavesThatClaim) {
  auto files = std::make_shared<testing::FaultyFiles>();
  files->renames = false;
  TestTree tree(TreeKind::Disk, files);
  EventNotesStore store(tree.location(), [](const std::string&) {});
  tree.put("Events/Old/" + kClaim, claimOf("e1"));
  tree.put("Events/Old/a.md", "a");
  const std::string claim = tree.rootPath() + "/Events/New/" + kClaim;
  files->beforeRead = [&](const std::string& path) {
    if (path == claim) std::ofstream(claim, std::ios::trunc) << claimOf("e2");
  };
  EXPECT_EQ(store.findEventFolder({"e1", "New"})->name(), "Old");
  files->beforeRead = nullptr;
  EXPECT_EQ(tree.get("Events/New/" + kClaim), claimOf("e2"));
  EXPECT_EQ(tree.get("Events/Old/a.md"), "a");
  EXPECT_EQ(tree.get("Events/Old/" + kClaim), claimOf("e1"));
}

// Within a pass a search for an event's folder passes over folders whose claims it read
// earlier in the pass. After the user changes claims or folders mid-pass, a search must still
// find what a search outside any pass, reading every claim by its path, finds.
TEST(EventNotesOnDisk, ASearchWithinAPassFindsWhatASearchAfreshFinds) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(TestTree&, const std::string& events)> change;
    NotesEvent event;  // a blank title: found by its claim alone, never moved
    std::optional<std::string> found;
    std::optional<std::string> gone = std::nullopt;  // a file the lookup removed
  };
  const auto rewrite = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"a claim rewritten in place to another id",
       [&](TestTree&, const std::string& events) { rewrite(events + "/Journey/" + kClaim, claimOf("e3")); },
       {"e3", ""},
       "Journey"},
      {"a claim replaced by a new file naming another id",
       [](TestTree& tree, const std::string&) { tree.put("Events/Journey/" + kClaim, claimOf("e3")); },
       {"e3", ""},
       "Journey"},
      {"a claim rewritten in place away from the id",
       [&](TestTree&, const std::string& events) { rewrite(events + "/Trip/" + kClaim, claimOf("e2-not")); },
       {"e2", ""},
       std::nullopt},
      {"a folder renamed to a new name",
       [](TestTree&, const std::string& events) { fs::rename(events + "/Lunch", events + "/Lunch moved"); },
       {"e1", ""},
       "Lunch moved"},
      {"a second folder claiming the same id, listed first",
       [](TestTree& tree, const std::string&) { tree.put("Events/A trip/" + kClaim, claimOf("e2")); },
       {"e2", ""},
       "A trip"},
      {"a second folder claiming the same id, listed after",
       [](TestTree& tree, const std::string&) { tree.put("Events/Zoo trip/" + kClaim, claimOf("e2")); },
       {"e2", ""},
       "Trip"},
      {"a claim removed",
       [](TestTree&, const std::string& events) { fs::remove(events + "/Trip/" + kClaim); },
       {"e2", ""},
       std::nullopt},
      {"a claim written into a folder without one",
       [](TestTree& tree, const std::string&) { tree.put("Events/Plain/" + kClaim, claimOf("e4")); },
       {"e4", ""},
       "Plain"},
      {"a folder made",
       [](TestTree& tree, const std::string&) { tree.put("Events/New/" + kClaim, claimOf("e4")); },
       {"e4", ""},
       "New"},
      {"a folder replaced by another of its name",
       [](TestTree& tree, const std::string& events) {
         fs::remove_all(events + "/Trip");
         tree.put("Events/Trip/" + kClaim, claimOf("e5"));
       },
       {"e5", ""},
       "Trip"},
      {"a folder renamed away and another renamed to its name",
       [](TestTree&, const std::string& events) {
         fs::rename(events + "/Trip", events + "/Trip away");
         fs::rename(events + "/Journey", events + "/Trip");
       },
       {"e2", ""},
       "Trip away"},
      {"a claim rewritten in place through another link to it",
       [&](TestTree& tree, const std::string& events) {
         fs::create_hard_link(events + "/Journey/" + kClaim, tree.rootPath() + "/journey claim");
         rewrite(tree.rootPath() + "/journey claim", claimOf("e3"));
       },
       {"e3", ""},
       "Journey"},
      {"a link to a claimed folder, listed first",
       [](TestTree&, const std::string& events) { fs::create_directory_symlink("Trip", events + "/A link"); },
       {"e2", ""},
       "A link"},
      {"a file where a folder was",
       [&](TestTree&, const std::string& events) {
         fs::remove_all(events + "/Trip");
         rewrite(events + "/Trip", claimOf("e2"));
       },
       {"e2", ""},
       std::nullopt},
      {"nothing changed, two folders claiming one id merged at its lookup",
       nullptr,
       {"e7", ""},
       "Yonder",
       "Events/Zed/" + kClaim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTree tree(TreeKind::Disk);
    const std::string events = tree.rootPath() + "/Events";
    // Claims rewritten in place change their length too: one rewritten within the clock's tick
    // to the same length would stamp as it did.
    tree.put("Events/Journey/" + kClaim, claimOf("e9-journey"));
    tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
    tree.makeFolder("Events/Plain");
    tree.put("Events/Trip/" + kClaim, claimOf("e2"));
    tree.put("Events/Yonder/" + kClaim, claimOf("e7"));
    tree.put("Events/Zed/" + kClaim, claimOf("e7"));
    tree.put("Events/Zed/z.md", "z");
    EventNotesStore store(tree.location(), [](const std::string&) {});
    EventNotesStore::PassScope pass(store);
    // Lunch by its title, then a search that reads every other claim.
    ASSERT_EQ(store.findEventFolder({"e1", "Lunch"})->name(), "Lunch");
    ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
    if (c.change) c.change(tree, events);
    auto found = store.findEventFolder(c.event);
    EventNotesStore afresh(tree.location(), [](const std::string&) {});
    auto whole = afresh.folderOf(tree.location()->events(false), *c.event.id, c.event.title);
    EXPECT_EQ(found ? std::optional(found->name()) : std::nullopt, c.found);
    EXPECT_EQ(whole ? std::optional(whole->name()) : std::nullopt, c.found);
    if (c.gone) {
      EXPECT_EQ(tree.get(*c.gone), std::nullopt);
    }
  }
}

// A pass keeps track of the "Events" folder's changes between its searches. A folder the pass
// made and the user then renamed is found by its new name, and a claim rewritten amid more
// changes than the system holds in its queue of them is read again all the same.
TEST(EventNotesOnDisk, ASearchWithinAPassSeesChangesAfterItsOwnWritesAndPastAFullQueue) {
  namespace fs = std::filesystem;
  const auto nameOf = [](const std::shared_ptr<NotesFolder>& folder) {
    return folder ? folder->name() : std::string("(none)");
  };
  TestTree tree(TreeKind::Disk);
  const std::string events = tree.rootPath() + "/Events";
  tree.put("Events/Journey/" + kClaim, claimOf("e9-journey"));
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
  ASSERT_TRUE(store.writeAt({"e2", "Trip"}, "Plan.md", "plan"));
  fs::rename(events + "/Trip", events + "/Journey 2");
  EXPECT_EQ(nameOf(store.findEventFolder({"e2", ""})), "Journey 2");

  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // Each file made and removed in a folder the pass watches is three changes told.
  for (std::size_t n = 0; n < queued / 2; ++n) {
    const std::string scratch = events + "/Lunch/scratch " + std::to_string(n);
    std::ofstream(scratch) << "x";
    fs::remove(scratch);
  }
  std::ofstream(events + "/Journey/" + kClaim, std::ios::trunc) << claimOf("e3");
  EXPECT_EQ(nameOf(store.findEventFolder({"e3", ""})), "Journey");
  EXPECT_EQ(nameOf(store.findEventFolder({"e1", ""})), "Lunch");
}

// Many changes in a row of every kind the table above makes one at a time, with the pass's own
// writes among them, each followed now and then by a search for every id: within the pass a
// search finds the folder a search afresh finds (the first listed that claims the id), or the
// one it found last where that still claims it, and none where a search afresh finds none.
// Each claim the user writes is longer than any before it and than the pass's, so that no two
// stamp alike.
TEST(EventNotesOnDisk, ASearchWithinAPassFindsWhatASearchAfreshFindsAfterManyChanges) {
  namespace fs = std::filesystem;
  const std::vector<std::string> names = {"A", "B", "C", "D", "E", "F", "a", "Z z"};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    TestTree tree(TreeKind::Disk);
    const std::string root = tree.rootPath();
    const std::string events = root + "/Events";
    fs::create_directories(root + "/out");
    for (std::size_t i = 0; i < 5; ++i)
      tree.put("Events/" + names[i] + "/" + kClaim, claimOf("e" + std::to_string(i)));
    EventNotesStore store(tree.location(), [](const std::string&) {});
    EventNotesStore::PassScope pass(store);
    ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
    int movedOut = 0;
    std::vector<std::string> hardLinks;
    std::string done;  // what was changed, for a failure's message
    for (int step = 0; step < 300; ++step) {
      const std::string x = names[pick(names.size())], y = names[pick(names.size())];
      const std::string atX = events + "/" + x, atY = events + "/" + y;
      const std::string id = "e" + std::to_string(pick(6));
      const std::string claim = claimOf(id) + std::string(static_cast<std::size_t>(step) + 1, ' ');
      std::error_code error;
      const auto there = [&](const std::string& path) { return fs::exists(fs::symlink_status(path, error)); };
      const auto folder = [&](const std::string& path) {
        return fs::is_directory(fs::symlink_status(path, error));
      };
      const auto write = [&](const std::string& path) { std::ofstream(path, std::ios::trunc) << claim; };
      const std::size_t before = done.size();
      switch (pick(15)) {
        case 0:
          if (!there(atX)) fs::create_directory(atX, error);
          if (!folder(atX)) break;
          write(atX + "/" + kClaim);
          done += "claim rewritten in " + x + " to " + id;
          break;
        case 1:
          if (!folder(atX)) break;
          write(atX + "/new claim");
          fs::rename(atX + "/new claim", atX + "/" + kClaim, error);
          done += "claim replaced in " + x + " by " + id;
          break;
        case 2:
          if (!folder(atX)) break;
          fs::remove(atX + "/" + kClaim, error);
          done += "claim removed from " + x;
          break;
        case 3:
          if (there(atY)) break;
          fs::rename(atX, atY, error);
          done += x + " renamed " + y;
          break;
        case 4:
          if (!folder(atX)) break;
          fs::rename(atX, root + "/out/" + std::to_string(movedOut++), error);
          done += x + " moved out";
          break;
        case 5: {
          if (movedOut == 0 || there(atX)) break;
          const std::string out = root + "/out/" + std::to_string(pick(static_cast<std::size_t>(movedOut)));
          if (!folder(out)) break;
          write(out + "/" + kClaim);
          fs::rename(out, atX, error);
          done += "a folder moved in as " + x + " claiming " + id;
          break;
        }
        case 6:
          fs::remove_all(atX, error);
          done += x + " removed";
          break;
        case 7:
          if (there(atX) || x == y) break;
          fs::create_directory_symlink(y, atX, error);
          done += x + " made a link to " + y;
          break;
        case 8:
          if (!folder(atX) || !there(atX + "/" + kClaim)) break;
          hardLinks.push_back(root + "/out/link " + std::to_string(hardLinks.size()));
          fs::create_hard_link(atX + "/" + kClaim, hardLinks.back(), error);
          done += "a hard link made to the claim in " + x;
          break;
        case 9:
          if (hardLinks.empty()) break;
          write(hardLinks[pick(hardLinks.size())]);
          done += "a claim written through a hard link to " + id;
          break;
        case 10:
          if (x == y || !folder(atX) || !folder(atY)) break;
          fs::rename(atX + "/" + kClaim, atY + "/" + kClaim, error);
          done += "the claim in " + x + " moved over " + y + "'s";
          break;
        case 11:
          if (x == y || !there(atX) || !there(atY)) break;
          ::renameat2(AT_FDCWD, atX.c_str(), AT_FDCWD, atY.c_str(), RENAME_EXCHANGE);
          done += x + " and " + y + " exchanged";
          break;
        case 12:
          if (x == y || !folder(atY)) break;
          if (folder(atX) && !there(atY + "/" + x)) {
            fs::rename(atX, atY + "/" + x, error);
            done += x + " moved into " + y;
          } else if (!there(atX) && folder(atY + "/" + x)) {
            fs::rename(atY + "/" + x, atX, error);
            done += x + " moved out of " + y;
          }
          break;
        case 13:
          store.writeAt({id, x}, "Plan.md", "plan " + std::to_string(step));
          done += "the pass wrote " + id + " titled " + x;
          break;
        case 14:
          if (!folder(atX)) break;
          fs::remove_all(atX, error);
          write(atX);
          done += "a file put where " + x + " was";
          break;
      }
      if (done.size() != before) done += "; ";
      if (pick(2) == 0) continue;
      for (int n = 0; n < 6; ++n) {
        const std::string sought = "e" + std::to_string(n);
        // The folder it found last, where that still claims the id, is looked at first.
        std::optional<std::string> kept;
        if (const auto last = store.folderNameHint(sought)) {
          const auto lastFolder = tree.location()->events(false)->folder(*last);
          if (lastFolder && EventNotesStore::idIn(*lastFolder) == sought) kept = *last;
        }
        const auto found = store.findEventFolder({sought, ""});
        EventNotesStore afresh(tree.location(), [](const std::string&) {});
        const auto whole = afresh.folderOf(tree.location()->events(false), sought, "");
        ASSERT_EQ(found != nullptr, whole != nullptr)
            << "seed " << seed << ", " << sought << " after: " << done
            << (whole ? " afresh: " + whole->name() : "");
        if (found) {
          ASSERT_EQ(found->name(), kept ? *kept : whole->name()) << "seed " << seed << " after: " << done;
        }
      }
    }
  }
}

// A search within a pass that could not list the "Events" folder (the process out of
// descriptors for the moment) finds nothing then; a later search, once it can, finds the
// folders that were there all along.
TEST(EventNotesOnDisk, ASearchWithinAPassAfterOneThatCouldNotListFindsTheFolders) {
  TestTree tree(TreeKind::Disk);
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Trip/" + kClaim, claimOf("e2"));
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  ASSERT_EQ(store.findEventFolder({"e1", "Lunch"})->name(), "Lunch");
  {
    // One descriptor left: the lowest free one, every one below it taken.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(free, 0);
    ::close(free);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{was};
    rlimit one = was;
    one.rlim_cur = static_cast<rlim_t>(free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    store.findEventFolder({"e2", ""});
  }
  const auto found = store.findEventFolder({"e2", ""});
  EXPECT_EQ(found ? found->name() : std::string("(none)"), "Trip");
}

TEST_P(EventNotesStoreTest, NothingIsWrittenWhenTheEventsFolderCannotBeMade) {
  struct NoEvents final : NotesLocation {
    std::shared_ptr<NotesFolder> events(bool) override { return nullptr; }
  };
  EventNotesStore none(std::make_shared<NoEvents>());
  EXPECT_FALSE(none.writeAt(lunch, "Description.md", "x"));
}

TEST_P(EventNotesStoreTest, HostilePathsAndTitlesStayInsideTheEventFolder) {
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "a/";
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Lunch/Description.md", "mine");
  tree.put("Events/Other/" + kClaim, claimOf("e9"));
  tree.put("Events/Other/x.md", "other's");
  tree.put("top.md", "root file");
  if (GetParam() == TreeKind::Disk) {
    std::filesystem::create_directory_symlink(tree.outsidePath(), tree.rootPath() + "/Events/Lunch/out");
    std::filesystem::create_symlink(tree.outsidePath() + "/x.md",
                                    tree.rootPath() + "/Events/Lunch/dangling.md");
  }
  auto before = tree.everything();
  for (const std::string& path :
       {std::string("../x.md"), std::string("../Other/x.md"), std::string("/etc/passwd"), std::string("."),
        std::string(".."), std::string("a//b"), std::string("a/../../top.md"), std::string("a\0b", 3),
        deep + "x.md", kClaim}) {
    EXPECT_FALSE(store.writeAt(lunch, path, "evil")) << path.substr(0, 30);
    auto document = store.documentAt(lunch, path, false);
    if (document) document->remove();
    EXPECT_EQ(document, nullptr) << path.substr(0, 30);
  }
  if (GetParam() == TreeKind::Disk) {
    for (std::string path : {"out/x.md", "dangling.md"}) {
      EXPECT_FALSE(store.writeAt(lunch, path, "evil")) << path;
      EXPECT_EQ(store.documentAt(lunch, path, false), nullptr) << path;
    }
  }
  for (const std::string& title :
       {std::string("."), std::string(".."), std::string("../.."), std::string("/")}) {
    NotesEvent hostile{"h" + title, title};
    EXPECT_TRUE(store.writeAt(hostile, "n.md", "fine"));
  }
  auto after = tree.everything();
  // Only new event folders named after the cleaned titles appeared.
  for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  for (const auto& [path, text] : after) {
    if (before.count(path)) continue;
    std::string inside = GetParam() == TreeKind::Disk ? "notes/Events/" : "Events/";
    EXPECT_EQ(path.rfind(inside, 0), 0u) << path;
    EXPECT_EQ(path.find("/Lunch/"), std::string::npos) << path;
    EXPECT_EQ(path.find("/Other/"), std::string::npos) << path;
  }
  EXPECT_EQ(tree.get("Events/_/n.md"), "fine");
  EXPECT_EQ(tree.get("Events/__/n.md"), "fine");
  EXPECT_EQ(tree.get("Events/.._../n.md"), "fine");
}

INSTANTIATE_TEST_SUITE_P(Trees, EventNotesStoreTest, ::testing::Values(TreeKind::Memory, TreeKind::Disk),
                         [](const auto& param) { return testing::kindName(param.param); });

}  // namespace
}  // namespace vostrelle::notes
