// The incoming pass over what changed against the whole walk: two devices alike in every way
// but that one visits only the notes that can have changed and the other every recorded note
// take the same changes, and after each pass their folders, ledgers and engines must agree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "notes/notes_test_support.h"
#include "sharing/sync/note_mapping.h"

namespace vostrelle::notes {
namespace {

using sharing::sync::NoteMapping;
using testing::FaultyFiles;
using testing::NotesDevice;
using testing::TreeKind;

// A device that syncs the notes of another, as a daemon would: the same device twice (same
// keys, same lane), once narrow and once walking everything.
struct Twin {
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  NotesDevice device{1, TreeKind::Disk, files};
  bool whole;

  explicit Twin(bool walksWhole) : whole(walksWhole) { device.sync->walkWhole(whole); }
  NoteSyncSummary incoming() {
    auto& sync = *device.sync;
    if (!sync.inNewLayout()) return {};
    return sync.passChanged(*device.peer.engine, sync.checkFolder(*device.peer.engine), sync.eventsById());
  }
  void restart() {
    device.restart();
    device.sync->walkWhole(whole);
  }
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

}  // namespace
}  // namespace vostrelle::notes
