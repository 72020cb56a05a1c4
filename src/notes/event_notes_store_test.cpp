#include "notes/event_notes_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::TestTree;
using testing::TreeKind;
using testing::writeNote;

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
  // The folder a later lookup of the event stays with while another folder claiming the event
  // comes before it in the listing: the one the store goes on from.
  std::string keptFor(const NotesEvent& event) {
    tree.put("Events/0 rival/" + kClaim, claimOf(*event.id));
    const auto kept = nameOf(store.findEventFolder(event));
    if (const auto rival = tree.events()->folder("0 rival")) rival->remove();
    return kept;
  }
};

TEST_P(EventNotesStoreTest, FindsClaimedAndUnclaimedFoldersOfTheNameSeries) {
  EXPECT_EQ(store.findEventFolder(lunch), nullptr);  // no events folder
  tree.put("Events/Lunch/" + kClaim, claimOf("other"));
  tree.makeFolder("Events/Lunch (2)");
  EXPECT_EQ(nameOf(store.findEventFolder(lunch)), "Lunch (2)");
  EXPECT_EQ(tree.get("Events/Lunch (2)/" + kClaim), claimOf("e1"));
  EXPECT_EQ(keptFor(lunch), "Lunch (2)");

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
  EXPECT_EQ(keptFor(trip), "Trip");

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
  EXPECT_EQ(keptFor(lunch), "Lunch (7)");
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
}

TEST_P(EventNotesStoreTest, WritingMakesClaimsAndNumbersFolders) {
  EXPECT_TRUE(writeNote(store, lunch, "Description.md", "hello"));
  EXPECT_EQ(tree.get("Events/Lunch/" + kClaim), claimOf("e1"));
  EXPECT_EQ(tree.get("Events/Lunch/Description.md"), "hello");

  NotesEvent other{"e2", "Lunch"};
  EXPECT_TRUE(writeNote(store, other, "sub/deeper/x.md", "x"));
  EXPECT_EQ(tree.get("Events/Lunch (2)/sub/deeper/x.md"), "x");
  NotesEvent third{"e3", "Lunch"};
  EXPECT_TRUE(writeNote(store, third, "a.md", "a"));
  EXPECT_EQ(tree.get("Events/Lunch (3)/" + kClaim), claimOf("e3"));

  NotesEvent noId{std::nullopt, "Lunch"};
  EXPECT_TRUE(writeNote(store, noId, "a.md", "loose"));
  EXPECT_EQ(tree.get("Events/Lunch (4)/a.md"), "loose");
  EXPECT_EQ(tree.get("Events/Lunch (4)/" + kClaim), std::nullopt);
}

TEST_P(EventNotesStoreTest, WritingAPathWritesTheOneFileItNamesAndNeverATemplateOfThatName) {
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Lunch/.templates/x.md", "template");
  EXPECT_TRUE(writeNote(store, lunch, "x.md", "note"));
  EXPECT_EQ(tree.get("Events/Lunch/x.md"), "note");
  EXPECT_EQ(tree.get("Events/Lunch/.templates/x.md"), "template");
  EXPECT_TRUE(writeNote(store, lunch, ".templates/x.md", "new template"));
  EXPECT_EQ(tree.get("Events/Lunch/.templates/x.md"), "new template");
  EXPECT_EQ(tree.get("Events/Lunch/x.md"), "note");
  EXPECT_TRUE(writeNote(store, lunch, "sub/x.md", "s"));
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
  EXPECT_TRUE(writeNote(hiding, lunch, "written.md", "w"));
  auto files = tree.files();
  EXPECT_EQ(files["Events/Lunch"], "a user's file");
  EXPECT_EQ(files.count("Events/B/only.md"), 0u);
  EXPECT_EQ(files.count("Events/Lunch (2)/" + kClaim), 0u);
  EXPECT_EQ(files["Events/A/only.md"], "only");
  EXPECT_EQ(files["Events/A/blank.md"], "theirs");
  EXPECT_EQ(files["Events/A/both.md"], "mine");
  EXPECT_EQ(files["Events/A/both (conflict).md"], "different");
  EXPECT_EQ(files["Events/A/written.md"], "w");
  EXPECT_FALSE(warnings.empty());
}

TEST_P(EventNotesStoreTest, WithoutADescriptionTheNewFolderKeeps) {
  tree.put("Events/Zed/" + kClaim, claimOf("e1"));
  tree.put("Events/Zed/z.md", "z");
  tree.put("Events/Zed/Description.md", " ");
  EventNotesStore hiding(std::make_shared<HidingLocation>(tree.location()));
  EXPECT_TRUE(writeNote(hiding, lunch, "a.md", "a"));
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

// A store over a disk tree whose record of event folders is `kept`, as the daemon's state keeps
// it across restarts; `warnings` hears what it names.
std::unique_ptr<EventNotesStore> storeKeeping(const TestTree& tree, std::optional<std::string>& kept,
                                              std::vector<std::string>& warnings) {
  auto store = std::make_unique<EventNotesStore>(
      tree.location(), [&warnings](const std::string& message) { warnings.push_back(message); });
  store->recordFoldersIn(std::make_shared<EventFolderRecord>(
      "notes", [&kept] { return kept; },
      [&kept](const std::string& text) {
        kept = text;
        return true;
      }));
  return store;
}

// The event's folder renamed by its user, and a copy of it given the event's title: the copy
// takes the title's name, yet the renamed folder stays the event's, in the same store and in one
// started again, and the copy is left as it is.
TEST(EventNotesOnDisk, ACopyUnderTheTitleIsNotTheEventsFolder) {
  namespace fs = std::filesystem;
  TestTree tree(TreeKind::Disk);
  std::optional<std::string> kept;
  std::vector<std::string> warnings;
  auto store = storeKeeping(tree, kept, warnings);
  const NotesEvent lunch{"e1", "Lunch"};
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Lunch/a.md", "mine");
  EXPECT_EQ(store->findEventFolder(lunch)->name(), "Lunch");
  const std::string events = tree.rootPath() + "/Events";
  fs::rename(events + "/Lunch", events + "/Lunch old");
  fs::copy(events + "/Lunch old", events + "/Lunch", fs::copy_options::recursive);
  tree.put("Events/Lunch/a.md", "typed in the copy");
  const auto before = tree.files();
  EXPECT_EQ(store->findEventFolder(lunch)->name(), "Lunch old");
  for (int restart = 0; restart < 2; ++restart) {
    auto restarted = storeKeeping(tree, kept, warnings);
    EXPECT_EQ(restarted->findEventFolder(lunch)->name(), "Lunch old") << restart;
    EXPECT_TRUE(writeNote(*restarted, lunch, "b.md", "new"));
    EXPECT_EQ(tree.get("Events/Lunch old/b.md"), "new");
    fs::remove(events + "/Lunch old/b.md");
  }
  EXPECT_EQ(tree.files(), before);
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

// A record of event folders that does not read is named once, and counts as holding nothing:
// folders carrying one event's claim are merged into one, none of their notes lost, as where
// nothing was recorded yet. One kept for another notes folder holds nothing for this one, and
// is not named.
TEST(EventNotesOnDisk, ARecordThatDoesNotReadIsNamedAndTheClaimDecides) {
  const std::string forThisFolder = EventFolderRecord::format("notes", {});
  const struct {
    const char* label;
    std::string kept;
    bool named;
  } cases[] = {
      {"garbage", "\x01\x02 not a record", true},
      {"cut short", forThisFolder + "1 2 3 4:ab \"e1\"", true},
      {"a line of another shape", forThisFolder + "1 2 \"e1\"\n", true},
      {"kept for another notes folder", EventFolderRecord::format("elsewhere", {{"e1", {{1, 2, 3, "4:ab"}}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestTree tree(TreeKind::Disk);
    tree.put("Events/A/" + kClaim, claimOf("e1"));
    tree.put("Events/A/Description.md", "keeper");
    tree.put("Events/B/" + kClaim, claimOf("e1"));
    tree.put("Events/B/only.md", "only");
    std::optional<std::string> kept = c.kept;
    std::vector<std::string> warnings;
    auto store = storeKeeping(tree, kept, warnings);
    EXPECT_EQ(store->recordDamage(false).has_value(), c.named);
    EXPECT_EQ(store->recordDamage(false), std::nullopt);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    EXPECT_EQ(store->findEventFolder({"e1", "A"})->name(), "A");
    EXPECT_EQ(tree.get("Events/A/only.md"), "only");
    EXPECT_EQ(tree.get("Events/B/only.md"), std::nullopt);
    // What it records from then on reads again.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(EventFolderRecord::parse("notes", *kept));
  }
}

// A write of the record that fails leaves it changed: the next keep writes it again, and only
// one that succeeded settles it.
TEST(EventFolderRecord, AFailedWriteIsTriedAgainAtTheNextKeep) {
  std::vector<std::string> writes;
  bool fails = true;
  EventFolderRecord record(
      "notes", [] { return std::optional<std::string>(EventFolderRecord::format("notes", {})); },
      [&](const std::string& text) {
        writes.push_back(text);
        return !fails;
      });
  record.add("e1", {1, 2, 3, "4:ab"});
  record.keep();
  fails = false;
  record.keep();
  record.keep();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], EventFolderRecord::format("notes", {{"e1", {{1, 2, 3, "4:ab"}}}}));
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

TEST_P(EventNotesStoreTest, NothingIsWrittenWhenTheEventsFolderCannotBeMade) {
  struct NoEvents final : NotesLocation {
    std::shared_ptr<NotesFolder> events(bool) override { return nullptr; }
  };
  EventNotesStore none(std::make_shared<NoEvents>());
  EXPECT_FALSE(writeNote(none, lunch, "Description.md", "x"));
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
    EXPECT_FALSE(writeNote(store, lunch, path, "evil")) << path.substr(0, 30);
    auto document = store.documentAt(lunch, path, false);
    if (document) document->remove();
    EXPECT_EQ(document, nullptr) << path.substr(0, 30);
  }
  if (GetParam() == TreeKind::Disk) {
    for (std::string path : {"out/x.md", "dangling.md"}) {
      EXPECT_FALSE(writeNote(store, lunch, path, "evil")) << path;
      EXPECT_EQ(store.documentAt(lunch, path, false), nullptr) << path;
    }
  }
  for (const std::string& title :
       {std::string("."), std::string(".."), std::string("../.."), std::string("/")}) {
    NotesEvent hostile{"h" + title, title};
    EXPECT_TRUE(writeNote(store, hostile, "n.md", "fine"));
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
