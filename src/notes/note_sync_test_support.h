// What the notes sync tests share: a ledger version of a text, and the fixture of a device
// whose disk can be made to fail while a pass runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "notes/note_sync.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace testing {

// The ledger's version of `text`, made from no other.
inline NoteVersion v(const std::string& text) {
  return {fingerprint(text), text};
}

// Both devices run in turn, `rounds` times: each its incoming pass and its full check, then
// takes in the other's lanes.
inline void syncRounds(NotesDevice& a, NotesDevice& b, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    a.incoming();
    a.full();
    b.pullFrom(a);
    b.incoming();
    b.full();
    a.pullFrom(b);
  }
}

// The texts of every note whose path begins with `prefix` (a note and the copies kept beside it).
inline std::string textsFrom(const NotesDevice& device, const std::string& prefix) {
  std::string all;
  for (const auto& [path, text] : device.tree.files())
    if (path.starts_with(prefix)) all += text;
  return all;
}

}  // namespace testing

// A device whose notes folder is on a disk that can be made to fail, or changed under the pass,
// at any step (`testing::FaultyFiles`), with a partner in memory; both know the event "Lunch".
class NoteSyncFaults : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  testing::NotesDevice a{0, testing::TreeKind::Disk, files};
  testing::NotesDevice b{1, testing::TreeKind::Memory};
  void SetUp() override {
    a.event("e1", "Lunch");
    b.pullFrom(a);
  }
  // Lunch holds A.md and Plan.md in step; then Plan.md changes on b and a takes the record in.
  // Answers a's events folder.
  std::string planChangedRemotely() {
    a.tree.put("Events/Lunch/A.md", "first");
    a.tree.put("Events/Lunch/Plan.md", "plan v1");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2", testing::fingerprint("plan v1"));
    a.pullFrom(b);
    return a.tree.rootPath() + "/Events";
  }
};

}  // namespace vostrelle::notes
