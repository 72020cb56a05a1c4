// Event folders and the "Events" folder moved, swapped, replaced, linked or claimed anew while a
// pass or check runs: no note is written where its folder no longer is, and nothing is withdrawn.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::NotesDevice;
using testing::TreeKind;

// With the "Events" folder last in step remembered: another one that holds none of the ledger's
// event folders (a drive unmounted shows the folder beneath it) is left alone as a missing one
// would be, and so is one at a start with nothing remembered; one that holds them (the notes
// folder copied or moved) holds notes of the same events and is remembered from then on, its
// notes taken as at a first sync (a stale copy's text is never taken for an edit); and event
// folders deleted in the one last in step are withdrawn as ever.
TEST_F(NoteSyncFaults, AnEventsFolderOtherThanTheOneInStepWithdrawsNothingUnlessItHoldsTheNotes) {
  using Identity = NotesLocation::FolderIdentity;
  using Recalled = EventsInStepMemory::Recalled;
  std::optional<Identity> kept;
  bool remembered = true;
  const EventsInStepMemory memory{[&]() -> std::optional<Recalled> {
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

// The user moves an event's folder out of the notes folder and links it back in its place, or
// links it from elsewhere inside the notes folder. Linked to outside, the notes tree does not
// follow the link, so the folder is as one that cannot be read: its notes are neither withdrawn
// nor written anew, nothing is written through the link or beside it, and edits of other events
// go on (a note missing anywhere is taken for gone only once no folder hides it); once the folder
// is back in place, everything is in step again. Linked inside, it holds.
TEST(NoteSyncFolderLinks, AnEventFolderLinkedToOutsideWithdrawsNothing) {
  for (const bool outside : {true, false}) {
    SCOPED_TRACE(outside ? "linked to outside" : "linked inside");
    testing::NotesDevice a{0, testing::TreeKind::Disk};
    testing::NotesDevice b{1, testing::TreeKind::Memory};
    a.event("e1", "Lunch");
    a.event("e2", "Dinner");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/A.md", "first");
    a.tree.put("Events/Lunch/Plan.md", "plan v1");
    a.tree.put("Events/Dinner/Menu.md", "soup");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "New.md"}, "new remote", "");
    a.pullFrom(b);
    const std::string events = a.tree.rootPath() + "/Events";
    const std::string moved = outside ? a.tree.outsidePath() + "/Lunch" : a.tree.rootPath() + "/Kept/Lunch";
    std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
    std::filesystem::rename(events + "/Lunch", moved);
    std::filesystem::create_directory_symlink(moved, events + "/Lunch");
    // The other event goes on.
    a.tree.put("Events/Dinner/Menu.md", "soup and bread");

    const auto summary = a.full();
    EXPECT_EQ(summary.removed, 0);
    EXPECT_EQ(summary.published, 1);  // Menu.md
    EXPECT_EQ(summary.written, outside ? 0 : 1);
    const auto& state = a.peer.engine->state();
    for (const char* path : {"A.md", "Plan.md", "New.md"}) {
      const auto record = state.record(std::string("note:e1:") + path);
      EXPECT_TRUE(record && !record->isDeleted()) << path;
    }
    b.pullFrom(a);
    b.incoming();
    EXPECT_EQ(b.tree.get("Events/Dinner/Menu.md"), "soup and bread");
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(moved)) {
      if (!entry.path().string().ends_with(".md")) continue;
      std::ifstream in(entry.path());
      found[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::map<std::string, std::string> expected{{"A.md", "first"}, {"Plan.md", "plan v1"}};
    if (!outside) expected["New.md"] = "new remote";
    EXPECT_EQ(found, expected);
    // No other folder was made for the event.
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(events)) {
      folders.push_back(entry.path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"Dinner", "Lunch"}));

    // Back in place: the note that could not land lands, and nothing is withdrawn.
    std::filesystem::remove(events + "/Lunch");
    std::filesystem::rename(moved, events + "/Lunch");
    a.full();
    EXPECT_EQ(a.tree.get("Events/Lunch/New.md"), "new remote");
    EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "first");
    for (const char* path : {"A.md", "Plan.md", "New.md"}) {
      const auto record = a.peer.engine->state().record(std::string("note:e1:") + path);
      EXPECT_TRUE(record && !record->isDeleted()) << path;
    }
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
    auto note = record ? sharing::sync::NoteMapping::rebuild(*record, testing::fingerprint) : std::nullopt;
    if (byLink) {
      EXPECT_TRUE(!note || note->version.text != "dinner v2");
    } else {
      ASSERT_TRUE(note);
      EXPECT_EQ(note->version.text, "dinner v2");
    }
    EXPECT_EQ(device.tree.get("Events kept/Dinner/Plan.md"), "dinner v1");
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

// The record of event folders, once notes were in step, missing, damaged, cut short, a folder, a
// named pipe or grown past any size it is written at: each run goes on at once, the record is
// named once among the files of the program's own (never waited on, as a pipe would hold a read),
// what is no plain file or too large is set aside, and the record is written anew.
TEST(NoteSyncOwnFiles, TheRecordOfEventFoldersIsNamedOnceAndWrittenAnew) {
  namespace fs = std::filesystem;
  struct Row {
    const char* label;
    std::function<void(const std::string&)> damage;
    const char* told;  // after the file's path
    bool setAside;
  };
  const auto put = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const Row rows[] = {
      {"missing", [](const std::string& file) { fs::remove(file); }, " is missing", false},
      {"bytes that do not read", [&](const std::string& file) { put(file, "\x01\x02 no record\n"); },
       " does not read as a record of event folders", false},
      {"cut short", [&](const std::string& file) { fs::resize_file(file, fs::file_size(file) - 2); },
       " does not read as a record of event folders", false},
      {"a folder",
       [](const std::string& file) {
         fs::remove(file);
         fs::create_directories(file + "/inside");
       },
       " is no plain file; it was set aside as ", true},
      {"a named pipe",
       [](const std::string& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       " is no plain file; it was set aside as ", true},
      {"larger than it is ever written (sparse)",
       [](const std::string& file) { fs::resize_file(file, std::uintmax_t{3} << 30); },
       " is larger than 67108864 bytes", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    test::ScratchDirectory state;
    const std::string file = state / "event-folders";
    NotesDevice a{0, TreeKind::Disk};
    a.event("e1", "Lunch");
    a.sync->store().recordFoldersIn(EventFolderRecord::inFile(file, "notes"));
    a.tree.put("Events/Lunch/A.md", "Soup\n");
    EXPECT_EQ(a.full().published, 1);
    EXPECT_EQ(a.sync->takeOwnFileNotices(), std::vector<std::string>{});
    ASSERT_TRUE(fs::is_regular_file(file));

    row.damage(file);
    a.restart();
    a.sync->store().recordFoldersIn(EventFolderRecord::inFile(file, "notes"));
    a.tree.put("Events/Lunch/B.md", "Bread\n");
    EXPECT_EQ(a.full().published, 1);
    EXPECT_EQ(a.full().published, 0);
    a.incoming();
    const auto told = a.sync->takeOwnFileNotices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("the record of event folders " + file + row.told), std::string::npos) << told[0];
    EXPECT_EQ(fs::exists(fs::symlink_status(file + ".damaged")), row.setAside);
    EXPECT_TRUE(fs::is_regular_file(file));
  }
}

// The user copied an event's folder (`cp -r`), the partner then added a line to a note, which this
// device wrote into the event's folder, and the user deleted that folder, the copy beside it: the
// copy takes the event's place, named once in a warning, and is synced as at a first sync. Its
// stale text never replaces the partner's newer line; where the user edited the copy, both texts
// are kept; a note it lacks is not withdrawn; and one only it holds is shared.
TEST(NoteSyncEventFolders, AStaleCopyInThePlaceOfADeletedEventFolderRevertsNothing) {
  namespace fs = std::filesystem;
  for (const bool editedCopy : {false, true}) {
    SCOPED_TRACE(editedCopy ? "the copy edited" : "the copy as it was");
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/agenda.md", "Soup\n");
    a.tree.put("Events/Lunch/only.md", "kept\n");
    EXPECT_EQ(a.full().published, 2);
    b.pullFrom(a);
    EXPECT_EQ(b.incoming().written, 2);
    const std::string events = a.tree.rootPath() + "/Events";
    fs::copy(events + "/Lunch", events + "/Lunch copy", fs::copy_options::recursive);
    fs::remove(events + "/Lunch copy/only.md");
    a.tree.put("Events/Lunch copy/extra.md", "new in the copy\n");
    if (editedCopy) a.tree.put("Events/Lunch copy/agenda.md", "Soup\nTea\n");
    a.full();
    b.tree.put("Events/Lunch/agenda.md", "Soup\nBread\n");
    EXPECT_EQ(b.full().published, 1);
    a.pullFrom(b);
    EXPECT_EQ(a.incoming().written, 1);
    EXPECT_EQ(a.tree.get("Events/Lunch/agenda.md"), "Soup\nBread\n");

    fs::remove_all(events + "/Lunch");
    a.restart();
    a.warnings.clear();
    testing::syncRounds(a, b, 2);
    for (auto* device : {&a, &b}) {
      const std::string agenda = testing::textsFrom(*device, "Events/Lunch/agenda");
      EXPECT_NE(agenda.find("Bread\n"), std::string::npos) << agenda;
      EXPECT_EQ(agenda.find("Tea\n") != std::string::npos, editedCopy) << agenda;
      if (!editedCopy) {
        EXPECT_EQ(device->tree.get("Events/Lunch/agenda.md"), "Soup\nBread\n");
      }
      EXPECT_EQ(device->tree.get("Events/Lunch/only.md"), "kept\n");
      EXPECT_EQ(device->tree.get("Events/Lunch/extra.md"), "new in the copy\n");
    }
    const auto named = std::count_if(a.warnings.begin(), a.warnings.end(), [](const std::string& warning) {
      return warning.find("\"Lunch copy\" took the place of the folder of the event \"Lunch\"") !=
             std::string::npos;
    });
    EXPECT_EQ(named, 1);
  }
}

}  // namespace
}  // namespace vostrelle::notes
