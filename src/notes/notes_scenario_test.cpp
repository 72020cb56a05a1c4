// Whole runs of the notes sync: two devices kept in step through their engines, and a full
// check over a realistic folder with every change to the disk failing in turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/errors.h"
#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::NotesDevice;
using testing::TreeKind;

std::map<std::string, std::string> eventsOf(const NotesDevice& device) {
  std::map<std::string, std::string> out;
  for (const auto& [path, text] : device.tree.files()) {
    if (path.rfind("Events/", 0) == 0) out[path] = text;
  }
  return out;
}

// Rounds of full checks and exchanges until both sides stop changing.
void settle(NotesDevice& a, NotesDevice& b) {
  for (int round = 0; round < 6; ++round) {
    a.full();
    b.pullFrom(a);
    b.full();
    a.pullFrom(b);
  }
  a.incoming();
  b.incoming();
}

class TwoDevices : public ::testing::TestWithParam<std::pair<TreeKind, TreeKind>> {
 protected:
  NotesDevice a{0, GetParam().first};
  NotesDevice b{1, GetParam().second};
};

TEST_P(TwoDevices, KeepTheirNotesFoldersInStep) {
  a.event("e1", "Lunch");
  b.pullFrom(a);

  // Create on one side.
  a.tree.put("Events/Lunch/Description.md", "1\n2\n3\n");
  settle(a, b);
  EXPECT_EQ(b.tree.get("Events/Lunch/Description.md"), "1\n2\n3\n");
  EXPECT_EQ(eventsOf(a), eventsOf(b));

  // Edit on the other.
  b.tree.put("Events/Lunch/Description.md", "1\n2\n3\n4\n");
  settle(a, b);
  EXPECT_EQ(a.tree.get("Events/Lunch/Description.md"), "1\n2\n3\n4\n");

  // Rename the event: the folders follow the title.
  a.event("e1", "Brunch");
  b.pullFrom(a);
  settle(a, b);
  EXPECT_EQ(b.tree.get("Events/Brunch/Description.md"), "1\n2\n3\n4\n");
  EXPECT_EQ(b.tree.get("Events/Lunch/Description.md"), std::nullopt);
  EXPECT_EQ(eventsOf(a), eventsOf(b));

  // The same note edited on both sides, in different lines: merged.
  a.tree.put("Events/Brunch/Description.md", "one\n2\n3\n4\n");
  b.tree.put("Events/Brunch/Description.md", "1\n2\n3\nfour\n");
  settle(a, b);
  EXPECT_EQ(a.tree.get("Events/Brunch/Description.md"), "one\n2\n3\nfour\n");
  EXPECT_EQ(eventsOf(a), eventsOf(b));

  // Conflicting edits of one line, made without a shared base: both versions stay.
  a.tree.put("Events/Brunch/Plan.md", "from a");
  b.tree.put("Events/Brunch/Plan.md", "from b");
  settle(a, b);
  EXPECT_EQ(eventsOf(a), eventsOf(b));
  std::set<std::string> texts;
  for (const auto& [path, text] : eventsOf(a)) texts.insert(text);
  EXPECT_TRUE(texts.count("from a") && texts.count("from b"));

  // Delete on one side.
  a.tree.events()->folder("Brunch")->document("Plan.md")->remove();
  settle(a, b);
  EXPECT_EQ(b.tree.get("Events/Brunch/Plan.md"), std::nullopt);
  EXPECT_EQ(eventsOf(a), eventsOf(b));

  // Marked private (on the note's record, as the app does): the flag reaches the other side's
  // list and the note stays.
  NoteAddress description{"e1", "Description.md"};
  sharing::sync::FieldChanges changes;
  changes.put(sharing::sync::SharedField::NOTE_PRIVATE,
              sharing::sync::SharedValue(sharing::sync::SharedValue::Flag{true}));
  a.peer.engine->edit(sharing::sync::NoteMapping::recordId(description), changes);
  a.tree.put("Events/Brunch/Description.md", "private now\n");
  settle(a, b);
  EXPECT_TRUE(a.privacy->isPrivate(description));
  EXPECT_TRUE(b.privacy->isPrivate(description));
  EXPECT_EQ(b.tree.get("Events/Brunch/Description.md"), "private now\n");
}

// A note and a template of the same name are two files: a note "Description.md" from the
// other device lands beside the template, never over it, and is not withdrawn afterwards.
TEST_P(TwoDevices, ANoteNamedLikeATemplateLeavesTheTemplateAlone) {
  a.event("e1", "Lunch");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/.templates/Description.md", "template");
  b.tree.put("Events/Lunch/Description.md", "b's notes");
  settle(a, b);
  EXPECT_EQ(a.tree.get("Events/Lunch/.templates/Description.md"), "template");
  EXPECT_EQ(a.tree.get("Events/Lunch/Description.md"), "b's notes");
  EXPECT_EQ(b.tree.get("Events/Lunch/Description.md"), "b's notes");
  EXPECT_EQ(eventsOf(a), eventsOf(b));
  for (const std::string path : {"Description.md", ".templates/Description.md"}) {
    auto record = b.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", path}));
    EXPECT_TRUE(record && !record->isDeleted()) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, TwoDevices,
                         ::testing::Values(std::pair(TreeKind::Disk, TreeKind::Disk),
                                           std::pair(TreeKind::Memory, TreeKind::Disk)),
                         [](const auto& param) {
                           return testing::kindName(param.param.first) +
                                  testing::kindName(param.param.second);
                         });

// A folder with new notes, edits on both sides, a conflict, a renamed event and an old-layout
// bucket, checked once with the given change to the disk failing.
struct Scenario {
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};

  Scenario() {
    a.event("e1", "Lunch");
    a.event("e2", "Trip");
    a.event("e3", "Dinner");
    b.pullFrom(a);
    // Agreed earlier: two notes of Lunch.
    b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "1\n2\n3\n", "");
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan", "");
    a.pullFrom(b);
    a.incoming();
    b.pullFrom(a);
    // Edits on both sides since.
    a.tree.put("Events/Lunch/Description.md", "one\n2\n3\n");
    b.sync->publish(*b.peer.engine, {"e1", "Description.md"}, "1\n2\n3\nfour\n",
                    testing::fingerprint("1\n2\n3\n"));
    a.tree.put("Events/Lunch/Plan.md", "my plan");
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "their plan", testing::fingerprint("plan"));
    a.tree.put("Events/Lunch/New.md", "new note");
    b.sync->publish(*b.peer.engine, {"e1", "Clash.md"}, "their clash", "");
    a.tree.put("Events/Lunch/Clash.md", "my clash");
    a.pullFrom(b);
    // A folder claimed by Trip under its old title, and a bucket of the old layout.
    a.tree.put("Events/Old trip/.vostrelle-event", "event_id: e2\n");
    a.tree.put("Events/Old trip/Description.md", "trip notes");
    a.tree.put("Events/Old trip/2024-06-10 -- Monday/day.md", "day one");
    a.tree.put("Events/Past/Dinner/Description.md", "old dinner");
    a.tree.put("Events/Past/Dinner/2024/May/menu.md", "menu");
  }
};

// Every line of the notes' texts. A merge keeps the user's text as lines of the merged note
// (inside a conflict block where both sides changed the same lines), so a text counts as kept
// when each of its lines is still in some file.
std::set<std::string> linesOf(const NotesDevice& device) {
  std::set<std::string> out;
  for (const auto& [path, text] : device.tree.files()) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.insert(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

TEST(NotesFaults, NoTextIsLostWhereverTheDiskFails) {
  int changes = 0;
  {
    Scenario clean;
    clean.files->changes = 0;
    auto summary = clean.a.full();
    changes = clean.files->changes;
    EXPECT_EQ(summary.failed, 0);
    EXPECT_GT(summary.merged, 0);
    EXPECT_GT(summary.conflicts, 0);
  }
  ASSERT_GT(changes, 10);
  for (int failAt = 1; failAt <= changes; ++failAt) {
    Scenario s;
    auto before = linesOf(s.a);
    s.files->changes = 0;
    s.files->failAt = failAt;
    // A pass whose closing sync of the notes folder fails stops with an error, to be taken up
    // again, and loses nothing either.
    try {
      s.a.full();
    } catch (const StateError&) {
    }
    auto after = linesOf(s.a);
    for (const auto& line : before)
      EXPECT_TRUE(after.count(line)) << "failing change " << failAt << " lost " << line;
    // With the disk healthy again, the next checks finish the work and still lose nothing.
    s.files->failAt = 0;
    s.a.full();
    s.a.full();
    auto healed = linesOf(s.a);
    for (const auto& line : before)
      EXPECT_TRUE(healed.count(line)) << "after failing change " << failAt << ": " << line;
    // The renamed event's notes are in its folder, moved or (when the move failed) not yet.
    auto trip = s.a.store->findEventFolder({"e2", "Trip"});
    ASSERT_NE(trip, nullptr);
    EXPECT_EQ(trip->document("Description.md")->read(), "trip notes") << failAt;
    EXPECT_EQ(s.a.tree.get("Events/Dinner/2024/May/menu.md"), "menu") << failAt;
  }
}

// An event whose notes are in step is given a new title; the next full check moves its folder,
// by renaming it, or by copying where a rename cannot be used (`renames` false). Beside it:
// events titled like the old and the new folder that have no notes of their own.
struct Retitled {
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a;
  const std::map<std::string, std::string> notes = {
      {"Description.md", "about\n"},         {"a.md", "a\n"},    {"b.md", ""},
      {"2026-03-10 -- Tuesday/c.md", "c\n"}, {"z.md", "last\n"}, {".templates/Description.md", "template\n"}};

  Retitled(TreeKind kind, bool renames) : a{0, kind, files} {
    files->renames = renames;
    a.event("e1", "Old");
    a.event("e2", "Old");
    a.event("e3", "New");
    a.tree.put("Events/Old/.vostrelle-event", "event_id: e1\n");
    for (const auto& [path, text] : notes) a.tree.put("Events/Old/" + path, text);
    EXPECT_EQ(a.full().published, static_cast<int>(notes.size()));
    if (kind == TreeKind::Disk) {
      // The user's link to a folder outside the notes folder, which the tree never follows.
      std::filesystem::create_directory_symlink(a.tree.outsidePath(), a.tree.rootPath() + "/Events/Old/link");
    }
    EXPECT_EQ(a.full().published, 0);
    a.event("e1", "New");
  }

  // Stops (or fails) at the n-th change of the move; 0: none.
  void stopAt(int n) {
    files->changes = 0;
    files->stopAt = n;
    if (auto* blob = a.tree.blob()) {
      blob->writes = 0;
      blob->stopAt = n;
    }
  }
  int changes() {
    auto* blob = a.tree.blob();
    return blob ? blob->writes : files->changes;
  }

  // Every note is in the event's folder under its new title, in step: nothing to publish or
  // withdraw; the other events see none of its notes; the user's link is still there. After a
  // change failed (`failed`), the folder may still have its old name, and the old folder may
  // be left claimed too, until the next start.
  void expectNothingLost(const std::string& when, bool failed = false) {
    auto summary = a.full();
    EXPECT_EQ(summary.published, 0) << when;
    EXPECT_EQ(summary.removed, 0) << when;
    auto state = a.peer.engine->state();
    for (const auto& [path, text] : notes) {
      EXPECT_NE(state.record("note:e1:" + path), nullptr) << when << ": " << path << " withdrawn";
    }
    auto folder = a.store->findEventFolder({"e1", "New"});
    ASSERT_NE(folder, nullptr) << when;
    if (!failed || folder->name() != "Old") {
      EXPECT_EQ(folder->name(), "New") << when;
    }
    for (const auto& [path, text] : notes) {
      auto document = documentIn(folder, path);
      EXPECT_TRUE(document && document->read() == text) << when << ": " << path;
    }
    int claimed = 0;
    for (const auto& each : a.tree.events()->folders()) claimed += EventNotesStore::idIn(*each) == "e1";
    if (!failed) {
      EXPECT_EQ(claimed, 1) << when;
    }
    for (const NotesEvent& other : {NotesEvent{"e2", "Old"}, NotesEvent{"e3", "New"}}) {
      auto theirs = a.store->findEventFolder(other);
      if (!theirs) continue;
      for (const auto& [path, document] : documentsBelow(*theirs, ""))
        EXPECT_EQ(path, ".vostrelle-event") << when << ": " << *other.id;
    }
    if (a.tree.kind() == TreeKind::Disk) {
      bool linked = false;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(a.tree.rootPath() + "/Events")) {
        linked = linked || (entry.is_symlink() && entry.path().filename() == "link" &&
                            std::filesystem::read_symlink(entry.path()) == a.tree.outsidePath());
      }
      EXPECT_TRUE(linked) << when;
    }
  }
};

class RetitledEvent : public ::testing::TestWithParam<std::pair<TreeKind, bool>> {};

TEST_P(RetitledEvent, NoNoteIsLostOrWithdrawnWhereverTheMoveStops) {
  const auto [kind, renames] = GetParam();
  int changes = 0;
  {
    Retitled clean(kind, renames);
    clean.stopAt(0);
    clean.a.full();
    changes = clean.changes();
    clean.expectNothingLost("without a stop");
  }
  ASSERT_GT(changes, 0);
  for (int n = 1; n <= changes; ++n) {
    Retitled s(kind, renames);
    s.stopAt(n);
    EXPECT_THROW(s.a.full(), testing::Stopped) << n;
    s.stopAt(0);
    s.a.restart();
    s.expectNothingLost("stopped at change " + std::to_string(n));
  }
  if (kind == TreeKind::Memory) return;
  for (int n = 1; n <= changes; ++n) {
    Retitled s(kind, renames);
    s.stopAt(0);
    s.files->failAt = n;
    try {
      s.a.full();
    } catch (const StateError&) {
      // The closing sync of the notes folder failed: the pass is taken up again.
    }
    s.files->failAt = 0;
    s.a.full();
    s.expectNothingLost("change " + std::to_string(n) + " failed", true);
    s.a.restart();
    s.expectNothingLost("change " + std::to_string(n) + " failed, then a restart");
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, RetitledEvent,
                         ::testing::Values(std::pair(TreeKind::Disk, true), std::pair(TreeKind::Disk, false),
                                           std::pair(TreeKind::Memory, false)),
                         [](const auto& param) {
                           return testing::kindName(param.param.first) +
                                  (param.param.second ? "Renaming" : "Copying");
                         });

}  // namespace
}  // namespace vostrelle::notes
