// The incoming pass over what changed against the whole walk: two devices alike in every way
// but that one visits only the notes that can have changed and the other every recorded note
// take the same changes, and after each pass their folders, ledgers and engines must agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "notes/notes_test_support.h"
#include "sharing/sync/note_mapping.h"

namespace vostrelle::notes {
namespace {

using sharing::sync::NoteMapping;
using testing::FaultyFiles;
using testing::NotesDevice;
using testing::TestTree;
using testing::TreeKind;

// A device that syncs the notes of another, as a daemon would: the same device twice (same
// keys, same lane), once narrow and once walking everything.
struct Twin {
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  NotesDevice device{1, TreeKind::Disk, files};
  bool whole;

  explicit Twin(bool walksWhole) : whole(walksWhole) {}
  NoteSyncSummary incoming() {
    auto& sync = *device.sync;
    if (!sync.inNewLayout()) return {};
    return sync.passChanged(*device.peer.engine, sync.checkFolder(*device.peer.engine), *sync.eventsById(),
                            whole);
  }
  void restart() { device.restart(); }
};

std::optional<std::string> ledgerText(NotesDevice& device) {
  auto document = device.ledgerTree->root()->makeFolder("Ledgers")->document("cal-1.json");
  if (!document) return std::nullopt;
  return document->readExact();
}

void expectAlike(Twin& narrow, Twin& whole, const std::string& step) {
  SCOPED_TRACE(step);
  EXPECT_EQ(narrow.device.tree.files(), whole.device.tree.files());
  EXPECT_EQ(ledgerText(narrow.device), ledgerText(whole.device));
  EXPECT_TRUE(narrow.device.peer.engine->state() == whole.device.peer.engine->state());
}

// One change: what the other device does (then shares by its full check) and what happens on
// this one's disk before it pulls and runs its incoming pass. `failing`: every change to this
// device's disk fails during the pass. `full`: this device runs a full check afterwards, and
// the other pulls what it published.
struct Change {
  const char* name;
  std::function<void(NotesDevice&)> remote;
  std::function<void(NotesDevice&)> local;
  bool failing = false;
  bool full = false;
  bool restart = false;
};

void publishDirectly(NotesDevice& device, const std::string& eventId, const std::string& path,
                     const std::string& body) {
  device.sync->publish(*device.peer.engine, NoteAddress{eventId, path}, body, "");
}

TEST(NarrowIncomingPass, LeavesWhatTheWholeWalkLeaves) {
  NotesDevice other{0, TreeKind::Disk};
  Twin narrow(false);
  Twin whole(true);
  const std::vector<Change> changes = {
      {"an event and its first notes",
       [](NotesDevice& d) {
         d.event("e1", "Lunch");
         d.event("e2", "Dinner");
         d.tree.put("Events/Lunch/Description.md", "one\n");
         d.tree.put("Events/Lunch/Plan.md", "plan\n");
         d.tree.put("Events/Dinner/Description.md", "dinner\n");
       },
       nullptr},
      {"nothing new", nullptr, nullptr},
      {"a remote edit", [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "one\ntwo\n"); },
       nullptr},
      {"a remote create", [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "soup\n"); }, nullptr},
      {"a remote delete",
       [](NotesDevice& d) { d.tree.events()->folder("Lunch")->document("Plan.md")->remove(); }, nullptr},
      {"two remote edits in one folder",
       [](NotesDevice& d) {
         d.tree.put("Events/Dinner/Menu.md", "soup\nbread\n");
         d.tree.put("Events/Dinner/Description.md", "dinner at eight\n");
       },
       nullptr},
      {"a remote edit while every write here fails",
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "soup\nbread\ncheese\n"); }, nullptr, true},
      {"the failed write tried again with nothing new", nullptr, nullptr},
      {"a local edit that keeps a remote one out",
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "remote\n"); },
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "local\n"); }},
      {"the kept-out note again", nullptr, nullptr},
      {"the local edit given up", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "one\ntwo\n"); }},
      {"a local edit taken up by a full check", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "just soup\n"); }, false, true},
      {"a local note removed, then a full check", nullptr,
       [](NotesDevice& d) { d.tree.events()->folder("Dinner")->document("Description.md")->remove(); }, false,
       true},
      {"a note for an event with no title yet",
       [](NotesDevice& d) {
         d.event("e3", " ");
         publishDirectly(d, "e3", "Description.md", "later\n");
       },
       nullptr},
      {"that event titled", [](NotesDevice& d) { d.event("e3", "Later"); }, nullptr},
      {"an event retitled and its note edited",
       [](NotesDevice& d) {
         d.event("e1", "Brunch");
         d.full();
         d.tree.put("Events/Brunch/Description.md", "brunch\n");
       },
       nullptr},
      {"an event folder renamed here, then a remote edit",
       [](NotesDevice& d) { d.tree.put("Events/Brunch/Description.md", "brunch at ten\n"); },
       [](NotesDevice& d) { d.tree.events()->folder("Brunch")->renameTo("Brunch (mine)"); }},
      {"an event removed", [](NotesDevice& d) { d.removeEvent("e2"); }, nullptr},
      {"a note of the removed event edited",
       [](NotesDevice& d) { publishDirectly(d, "e2", "Menu.md", "gone\n"); }, nullptr},
      {"the removed event back", [](NotesDevice& d) { d.event("e2", "Dinner"); }, nullptr},
      {"a template changed",
       [](NotesDevice& d) { d.tree.put("Events/Later/.templates/Description.md", "template\n"); }, nullptr},
      {"a restart, then a remote edit",
       [](NotesDevice& d) { d.tree.put("Events/Later/Description.md", "later on\n"); }, nullptr, false, false,
       true},
      {"a remote delete after the restart",
       [](NotesDevice& d) { d.tree.events()->folder("Later")->document("Description.md")->remove(); },
       nullptr},
  };
  for (const auto& change : changes) {
    if (change.remote) {
      change.remote(other);
      other.full();
    }
    for (Twin* twin : {&narrow, &whole}) {
      if (change.restart) twin->restart();
      if (change.local) change.local(twin->device);
      twin->device.pullFrom(other);
      twin->files->failAll = change.failing;
      twin->incoming();
      twin->files->failAll = false;
    }
    expectAlike(narrow, whole, std::string(change.name) + ", incoming");
    if (change.full) {
      narrow.device.full();
      whole.device.full();
      expectAlike(narrow, whole, std::string(change.name) + ", full check");
      other.pullFrom(narrow.device);
    }
    // And a second incoming pass with nothing new.
    narrow.incoming();
    whole.incoming();
    expectAlike(narrow, whole, std::string(change.name) + ", again");
  }
  // The changes did reach this device.
  EXPECT_EQ(narrow.device.tree.get("Events/Dinner/Menu.md"), "just soup\n");
  EXPECT_EQ(narrow.device.tree.get("Events/Later/.templates/Description.md"), "template\n");
  EXPECT_EQ(narrow.device.tree.get("Events/Later/Description.md"), std::nullopt);
}

// What a watch of "Events" would name after a change: every entry below it that differs from
// before (files by their contents and times, folders by being there), as "<folder>/<path in it>".
std::map<std::string, std::string> listing(const TestTree& tree) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const fs::path events = fs::path(tree.rootPath()) / "Events";
  if (!fs::exists(events)) return out;
  for (auto it = fs::recursive_directory_iterator(events); it != fs::recursive_directory_iterator(); ++it) {
    const std::string key = fs::relative(it->path(), events).string();
    if (it->is_directory()) {
      out[key] = "<folder>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // A file written again with the same text is named too.
      out[key] =
          text.str() + "@" + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    }
  }
  return out;
}

std::vector<std::string> changedBetween(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::set<std::string> out;
  for (const auto& [path, text] : before) {
    const auto now = after.find(path);
    if (now == after.end() || now->second != text) out.insert(path);
  }
  for (const auto& [path, text] : after) {
    if (!before.contains(path)) out.insert(path);
  }
  return {out.begin(), out.end()};
}

// A local change, and whether the narrow check can stand for the full one after it.
struct LocalChange {
  const char* name;
  std::function<void(NotesDevice&)> remote;
  std::function<void(NotesDevice&)> local;
  bool narrow;
  bool lost = false;     // the watch lost track (an overflow): the caller checks everything
  bool failing = false;  // every change to this device's disk fails during the check
  // What the watch names, where it does not see every entry that changed below "Events" as it
  // is (a change made through a link, or through another name of a file); by default every one.
  std::optional<std::vector<std::string>> watchSees = std::nullopt;
  // The notes folder lies on a file system whose changes made elsewhere no watch is told of.
  bool untold = false;
};

// Writes as an editor that saves in place does: the file keeps its inode, so that every other
// name of it shows the text too.
void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string at(NotesDevice& d, const std::string& path) {
  return d.tree.rootPath() + "/" + path;
}

// The narrow check against the full one, after each change: two devices alike in every way
// but that one checks only the event folders a watch of "Events" would name (falling back to
// the full check when it answers nothing) and the other checks everything; their folders,
// ledgers and engines must agree, and the narrow check must be the one that ran where it can.
TEST(NarrowCheck, LeavesWhatTheFullCheckLeaves) {
  NotesDevice other{0, TreeKind::Disk};
  Twin narrow(false);
  Twin whole(true);
  auto seen = listing(narrow.device.tree);
  const std::vector<LocalChange> changes = {
      {"events and their first notes",
       [](NotesDevice& d) {
         d.event("e1", "Lunch");
         d.event("e2", "Dinner");
         d.tree.put("Events/Lunch/Description.md", "one\n");
         d.tree.put("Events/Lunch/Plan.md", "plan\n");
         d.tree.put("Events/Dinner/Description.md", "dinner\n");
       },
       nullptr, false},
      {"nothing new", nullptr, nullptr, true},
      {"a note edited", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "one\ntwo\n"); }, true},
      {"a note created", nullptr, [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "soup\n"); },
       true},
      {"a note deleted", nullptr,
       [](NotesDevice& d) { d.tree.events()->folder("Lunch")->document("Plan.md")->remove(); }, true},
      {"two folders changed", nullptr,
       [](NotesDevice& d) {
         d.tree.put("Events/Lunch/Description.md", "one\ntwo\nthree\n");
         d.tree.put("Events/Dinner/Menu.md", "soup\nbread\n");
       },
       true},
      {"an edit here and one there of the same note",
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "soup\nbread\nwine\n"); },
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "cheese\nsoup\nbread\n"); }, true},
      {"a remote edit, nothing local",
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "later\n"); }, nullptr, true},
      {"a template changed", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Lunch/.templates/Description.md", "template\n"); }, true},
      {"edits here and there of one note, the merge's write failing",
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "later\nremote\n"); },
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Description.md", "mine\nlater\n"); }, true, false, true},
      {"a remote edit of a note in step",
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "tea\n"); }, nullptr, true},
      {"the watch lost track", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Lunch/Plan.md", "new plan\n"); }, false, true},
      {"a folder created", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Picnic/Description.md", "picnic\n"); }, false},
      {"a claim file touched", nullptr,
       [](NotesDevice& d) {
         auto folder = d.tree.events()->folder("Lunch");
         const auto claim = folder->document(std::string(EventNotesStore::kClaimFile))->read();
         folder->writeDocument(std::string(EventNotesStore::kClaimFile), claim);
         d.tree.put("Events/Lunch/Description.md", "claimed\n");
       },
       false},
      {"a folder renamed", nullptr,
       [](NotesDevice& d) { d.tree.events()->folder("Dinner")->renameTo("Supper"); }, false},
      {"an edit after the rename", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Dinner/Menu.md", "tea\nmilk\n"); }, true},
      {"an event retitled", [](NotesDevice& d) { d.event("e1", "Brunch"); }, nullptr, false},
      {"an edit in the retitled event's folder", nullptr,
       [](NotesDevice& d) { d.tree.put("Events/Brunch/Plan.md", "brunch plan\n"); }, true},
      {"a folder removed", nullptr, [](NotesDevice& d) { d.tree.events()->folder("Picnic")->remove(); },
       false},
      {"many remote notes at once, and one removed",
       [](NotesDevice& d) {
         for (int i = 0; i < 80; ++i) d.tree.put("Events/Brunch/Many " + std::to_string(i) + ".md", "many\n");
         d.tree.events()->folder("Brunch")->document("Description.md")->remove();
       },
       nullptr, true},
      {"one of them deleted here", nullptr,
       [](NotesDevice& d) { d.tree.events()->folder("Brunch")->document("Many 7.md")->remove(); }, true},
      {"two more events and their notes",
       [](NotesDevice& d) {
         d.event("e5", "Tea");
         d.event("e6", "Cake");
         d.tree.put("Events/Tea/Description.md", "tea\n");
         d.tree.put("Events/Cake/Description.md", "cake\n");
       },
       nullptr, false},
      // A narrow check first, so that the next ones go on from what it found below "Events".
      {"nothing new before another name is made", nullptr, nullptr, true},
      // Another name of a note: the watch of the note itself is told of the name's making (a
      // change of its link count) and of writes through any of its names, which it names by the
      // note's names below "Events"; a watch of a folder is told of neither.
      {"a second name for a note, made outside Events", nullptr,
       [](NotesDevice& d) {
         std::filesystem::create_directories(d.tree.outsidePath());
         std::filesystem::create_hard_link(at(d, "Events/Tea/Description.md"),
                                           d.tree.outsidePath() + "/tea.md");
       },
       true, false, false, std::vector<std::string>{"Tea/Description.md"}},
      {"an edit through the name outside Events", nullptr,
       [](NotesDevice& d) { writeInPlace(d.tree.outsidePath() + "/tea.md", "tea\nmilk\n"); }, true, false,
       false, std::vector<std::string>{"Tea/Description.md"}},
      {"a second name for a note, made in another event folder", nullptr,
       [](NotesDevice& d) {
         std::filesystem::create_hard_link(at(d, "Events/Tea/Description.md"), at(d, "Events/Brunch/Tea.md"));
       },
       true, false, false, std::vector<std::string>{"Brunch/Tea.md", "Tea/Description.md"}},
      {"an edit through the name in the other event folder", nullptr,
       [](NotesDevice& d) { writeInPlace(at(d, "Events/Brunch/Tea.md"), "tea\nmilk\nsugar\n"); }, true, false,
       false, std::vector<std::string>{"Brunch/Tea.md", "Tea/Description.md"}},
      // An event folder that is a link: the store follows it, a watch of "Events" does not.
      {"an event folder moved out of Events and linked back", nullptr,
       [](NotesDevice& d) {
         std::filesystem::create_directories(at(d, "Elsewhere"));
         std::filesystem::rename(at(d, "Events/Cake"), at(d, "Elsewhere/Cake"));
         std::filesystem::create_directory_symlink(at(d, "Elsewhere/Cake"), at(d, "Events/Cake"));
       },
       false, false, false, std::vector<std::string>{"Cake"}},
      {"an edit in the linked event folder", nullptr,
       [](NotesDevice& d) { writeInPlace(at(d, "Elsewhere/Cake/Description.md"), "cake\ncream\n"); }, false,
       false, false, std::vector<std::string>{}},
      {"the event folder back in Events", nullptr,
       [](NotesDevice& d) {
         std::filesystem::remove(at(d, "Events/Cake"));
         std::filesystem::rename(at(d, "Elsewhere/Cake"), at(d, "Events/Cake"));
       },
       false, false, false, std::vector<std::string>{"Cake"}},
      // A network or user-space file system: edits made on another machine are told to no watch.
      {"an edit made elsewhere on a file system that does not tell", nullptr,
       [](NotesDevice& d) { writeInPlace(at(d, "Events/Cake/Description.md"), "cake\ncream\nfruit\n"); },
       false, false, false, std::vector<std::string>{}, true},
      // "Events" replaced by a copy that holds other texts, as a restore from a backup does: what
      // the watch names was below the folder it replaced.
      {"Events replaced by a copy", nullptr,
       [](NotesDevice& d) {
         std::filesystem::copy(at(d, "Events"), at(d, "Events copy"),
                               std::filesystem::copy_options::recursive);
         writeInPlace(at(d, "Events copy/Brunch/Many 3.md"), "many\nfrom the copy\n");
         writeInPlace(at(d, "Events/Tea/Description.md"), "tea\nlemon\n");
         std::filesystem::rename(at(d, "Events"), at(d, "Events before"));
         std::filesystem::rename(at(d, "Events copy"), at(d, "Events"));
       },
       false, false, false, std::vector<std::string>{"Tea/Description.md"}},
      {"nothing new at the end", nullptr, nullptr, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    if (change.remote) {
      change.remote(other);
      other.full();
    }
    for (Twin* twin : {&narrow, &whole}) {
      if (change.local) change.local(twin->device);
      twin->device.pullFrom(other);
      twin->incoming();
    }
    expectAlike(narrow, whole, std::string(change.name) + ", incoming");
    const auto now = listing(narrow.device.tree);
    const auto named = change.watchSees.value_or(changedBetween(seen, now));
    for (Twin* twin : {&narrow, &whole}) {
      twin->files->failAll = change.failing;
      twin->files->untold = change.untold;
    }
    auto& sync = *narrow.device.sync;
    std::optional<NoteSyncSummary> checked;
    if (!change.lost) checked = sync.checkChanged(*narrow.device.peer.engine, named);
    EXPECT_EQ(checked.has_value(), change.narrow);
    if (!checked) checked = sync.checkAll(*narrow.device.peer.engine);
    const auto full = whole.device.sync->checkAll(*whole.device.peer.engine);
    for (Twin* twin : {&narrow, &whole}) {
      twin->files->failAll = false;
      twin->files->untold = false;
    }
    EXPECT_EQ(*checked, full) << checked->toString() << " against " << full.toString();
    expectAlike(narrow, whole, std::string(change.name) + ", check");
    seen = listing(narrow.device.tree);
    other.pullFrom(narrow.device);
  }
  EXPECT_EQ(narrow.device.tree.get("Events/Supper/Menu.md"), std::nullopt);
  EXPECT_EQ(narrow.device.tree.get("Events/Brunch/Plan.md"), "brunch plan\n");
  // The edits made where no watch saw them did reach the other device.
  other.incoming();
  EXPECT_EQ(other.tree.get("Events/Tea/Description.md"), "tea\nmilk\nsugar\n");
  EXPECT_EQ(other.tree.get("Events/Cake/Description.md"), "cake\ncream\nfruit\n");
}

}  // namespace
}  // namespace vostrelle::notes
