// The memory of the "Events" folder the notes were in step with, as kept in its file: what it
// writes, and what it reads back of files written now and by earlier versions; and the identity
// that tells that folder from one made again in its place with its inode.

#include "notes/notes_folder_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/test_support.h"
#include "notes/native_notes_location.h"
#include "notes/note_sync_test_support.h"
#include "sharing/sync/note_mapping.h"

namespace vostrelle::notes {
namespace {

std::string contents(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const std::string& file, const std::string& text) {
  std::ofstream(file) << text;
}

TEST(EventsInStepMemory, KeepsItsFileAsEarlierVersionsWroteIt) {
  test::ScratchDirectory dir;
  const std::string file = dir / "events-in-step";
  auto memory = EventsInStepMemory::inFile(file, "/home/ann/Notes");
  EXPECT_EQ(memory.recall(), std::nullopt);  // nothing kept yet

  using Identity = NotesLocation::FolderIdentity;
  const Identity marked{2049, 131077, 1797370132289612794, "1:da32a700ddaa891b"};
  memory.keep(marked);
  EXPECT_EQ(contents(file), "2049 131077\n/home/ann/Notes\n1797370132289612794 1:da32a700ddaa891b\n");
  memory.keep(Identity{2049, 131077, std::nullopt, {}});
  EXPECT_EQ(contents(file), "2049 131077\n/home/ann/Notes\n");
  memory.keep(std::nullopt);
  EXPECT_EQ(contents(file), "-\n/home/ann/Notes\n");

  struct Case {
    std::string what, text;
    bool recalled;
    std::optional<Identity> identity = std::nullopt;
    bool thisNotesFolder = true;
  };
  const Identity bare{2049, 131077, std::nullopt, {}};
  const std::vector<Case> cases = {
      {"kept with its marks", "2049 131077\n/home/ann/Notes\n1797370132289612794 1:da32a700ddaa891b\n", true,
       marked},
      {"kept with its birth time alone", "2049 131077\n/home/ann/Notes\n-5 -\n", true,
       Identity{2049, 131077, -5, {}}},
      {"kept with its handle alone", "2049 131077\n/home/ann/Notes\n- 1:da32\n", true,
       Identity{2049, 131077, std::nullopt, "1:da32"}},
      {"kept without marks, as versions before kept it", "2049 131077\n/home/ann/Notes\n", true, bare},
      {"kept before its Events was there", "-\n/home/ann/Notes\n", true},
      {"kept for the notes folder configured before", "2049 131077\n/home/ann/Old notes\n", true, bare,
       false},
      {"kept before the notes folder was written too", "2049 131077\n", true, bare},
      {"an identity that does not read", "2049x131077\n/home/ann/Notes\n", false},
      {"an inode that does not read", "2049 \n/home/ann/Notes\n", false},
      {"a birth time that does not read", "2049 131077\n/home/ann/Notes\n12x -\n", false},
      {"marks without a handle", "2049 131077\n/home/ann/Notes\n12\n", false},
      {"marks without an identity", "-\n/home/ann/Notes\n12 -\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    put(file, c.text);
    const auto again = EventsInStepMemory::inFile(file, "/home/ann/Notes");
    // What does not read is damaged, never nothing kept: the folder is then not known to be in step.
    if (!c.recalled) {
      EXPECT_THROW(again.recall(), StateError) << c.what;
      continue;
    }
    const auto recalled = again.recall();
    ASSERT_TRUE(recalled.has_value()) << c.what;
    EXPECT_EQ(recalled->identity, c.identity) << c.what;
    EXPECT_EQ(recalled->thisNotesFolder, c.thisNotesFolder) << c.what;
  }

  // What a write cut short left beside it goes; the file itself and other files stay.
  put(dir / ".events-in-step.tmp.Ab12Cd", "2049 1\n");
  put(dir / "other", "x");
  EventsInStepMemory::inFile(file, "/home/ann/Notes");
  EXPECT_FALSE(std::filesystem::exists(dir / ".events-in-step.tmp.Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

// Two identities name one folder only where a mark both carry agrees; device and inode alone
// tell only that they are not the same.
TEST(FolderIdentity, TellsAFolderMadeAgainFromTheOneBeforeOnlyByItsMarks) {
  using Identity = NotesLocation::FolderIdentity;
  using Same = Identity::Same;
  const Identity kept{2049, 131077, 100, "1:aa"};
  struct Case {
    std::string what;
    Identity now;
    Same same;
  };
  const std::vector<Case> cases = {
      {"the very folder", kept, Same::Yes},
      {"made again with its inode", {2049, 131077, 200, "1:bb"}, Same::No},
      {"made again in the tick it was born in", {2049, 131077, 100, "1:bb"}, Same::No},
      {"another handle told alone", {2049, 131077, std::nullopt, "1:bb"}, Same::No},
      {"its birth time told alone", {2049, 131077, 100, {}}, Same::Yes},
      {"another inode", {2049, 131078, 100, "1:aa"}, Same::No},
      {"another device", {2050, 131077, 100, "1:aa"}, Same::No},
      {"no mark told", {2049, 131077, std::nullopt, {}}, Same::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept.sameAs(c.now), c.same) << c.what;
    EXPECT_EQ(c.now.sameAs(kept), c.same) << c.what;
  }
  EXPECT_EQ((Identity{2049, 131077, std::nullopt, {}}.sameAs({2049, 131077, 100, "1:aa"})), Same::Unknown);
}

// Removes the folder with everything in it and makes it again at once; answers whether the file
// system gave the new one the inode of the one removed. Another process that makes a file in
// between may take that inode first.
bool makeAgainWithItsInode(const std::string& path) {
  struct stat before {};
  struct stat after {};
  EXPECT_EQ(::stat(path.c_str(), &before), 0);
  std::filesystem::remove_all(path);
  std::filesystem::create_directory(path);
  return ::stat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino;
}

// Whether the folder lies on a file system known to give a folder made right after a removal
// the inode removed (ext4).
bool reusesInodes(const std::string& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == 0xEF53;
}

TEST(NativeNotesLocation, AnEventsFolderMadeAgainWithItsInodeIsAnotherFolder) {
  test::ScratchDirectory dir;
  NativeNotesLocation location(dir.path());
  ASSERT_TRUE(location.makeEvents());
  // Made again until the inode is in fact reused, where the file system reuses it.
  for (int tries = 0; tries < 100; ++tries) {
    const auto before = location.presence().identity;
    ASSERT_TRUE(before);
    // The same folder looked at again is the same, by its marks.
    EXPECT_EQ(before->sameAs(*location.presence().identity), NotesLocation::FolderIdentity::Same::Yes);
    const bool reused = makeAgainWithItsInode(dir / "Events");
    const auto after = location.presence().identity;
    ASSERT_TRUE(after);
    EXPECT_EQ(before->sameAs(*after), NotesLocation::FolderIdentity::Same::No);
    if (reused) {
      EXPECT_EQ(after->inode, before->inode);
      return;
    }
  }
  EXPECT_FALSE(reusesInodes(dir.path())) << "no folder made again took the inode of the one before";
}

// "Events" deleted and made again, its inode reused, with a run in between: the empty folder is
// not the one the notes were in step with, whether the memory of that one was kept with its marks
// or, by a version before, as its device and inode alone. Nothing is withdrawn until it is back.
TEST(NotesFolderGuard, AnEventsFolderMadeAgainWithItsInodeWithdrawsNothing) {
  for (const bool keptBefore : {false, true}) {
    SCOPED_TRACE(keptBefore ? "kept by a version before, as device and inode" : "kept with its marks");
    testing::NotesDevice a{0, testing::TreeKind::Disk};
    a.event("e1", "Lunch");
    test::ScratchDirectory dir;
    const std::string file = dir / "events-in-step";
    a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
    a.tree.put("Events/Lunch/A.md", "mine");
    EXPECT_EQ(a.full().published, 1);
    const auto recorded = [&] {
      return a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})) != nullptr;
    };
    ASSERT_TRUE(recorded());
    const std::string kept = contents(file);
    const std::string deviceAndInode = kept.substr(0, kept.find('\n'));
    ASSERT_NE(kept.find('\n', kept.find('\n') + 1) + 1, kept.size()) << "no mark was told: " << kept;
    if (keptBefore) put(file, deviceAndInode + "\n\n");

    const std::string events = a.tree.rootPath() + "/Events";
    if (!makeAgainWithItsInode(events)) {
      // Where the inode was not reused (another process took it first), the memory is made to
      // name the new folder's device and inode, as it would have been.
      struct stat now {};
      ASSERT_EQ(::stat(events.c_str(), &now), 0);
      const std::string rest = contents(file).substr(deviceAndInode.size());
      put(file, std::to_string(now.st_dev) + " " + std::to_string(now.st_ino) + rest);
    }
    a.restart();
    a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
    const auto check = a.sync->checkFolder(*a.peer.engine);
    EXPECT_FALSE(check.usable);
    EXPECT_TRUE(check.another);
    EXPECT_EQ(
        check.problem,
        events + " is not the folder the notes were in step with and holds none of their event folders");
    EXPECT_EQ(a.incoming(), NoteSyncSummary{});
    EXPECT_EQ(a.full(), NoteSyncSummary{});
    EXPECT_TRUE(recorded());
  }
}

// A memory kept by a version before, device and inode alone, of the very "Events" in step: the
// folder holds the notes' event folders, so it is taken, without the ledger forgotten, and kept
// from then on with its marks.
TEST(NotesFolderGuard, AMemoryKeptByAVersionBeforeIsKeptAgainWithItsMarks) {
  testing::NotesDevice a{0, testing::TreeKind::Disk};
  a.event("e1", "Lunch");
  test::ScratchDirectory dir;
  const std::string file = dir / "events-in-step";
  a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
  a.tree.put("Events/Lunch/A.md", "mine");
  a.tree.put("Events/Lunch/B.md", "more");
  EXPECT_EQ(a.full().published, 2);
  const std::string marked = contents(file);
  put(file, marked.substr(0, marked.find('\n')) + "\n\n");
  a.restart();
  a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
  EXPECT_TRUE(a.sync->checkFolder(*a.peer.engine).usable);
  EXPECT_EQ(contents(file), marked);
  // The ledger still holds what was in step: a note deleted is withdrawn.
  std::filesystem::remove(a.tree.rootPath() + "/Events/Lunch/A.md");
  EXPECT_EQ(a.full().published, 1);
  EXPECT_EQ(a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})), nullptr);
}

// A's "Events" put back from an older archive (a folder made anew, holding the note as it was
// before the partner's line came in) while the memory of the folder in step is missing (a state
// folder made anew, or left out of a backup), a folder, or bytes that do not read: A names the
// memory once, takes the folder as not known to be in step, and neither device loses the
// partner's line, as with the memory intact. A memory that is a folder is set aside.
TEST(NotesFolderGuard, AnOlderEventsPutBackWithoutItsMemoryRevertsNothing) {
  namespace fs = std::filesystem;
  struct Row {
    const char* label;
    std::function<void(const std::string&)> damage;
    const char* named;  // what the warning says of the memory; null: nothing
  };
  const Row rows[] = {
      {"kept", [](const std::string&) {}, nullptr},
      {"missing", [](const std::string& file) { fs::remove(file); }, " is missing"},
      {"a folder",
       [](const std::string& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       " is no plain file; it was set aside as "},
      {"a named pipe",
       [](const std::string& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       " is no plain file; it was set aside as "},
      {"larger than a few lines (sparse)", [](const std::string& file) { fs::resize_file(file, 1 << 20); },
       " is larger than 65536 bytes, more than it is ever written; it was set aside as "},
      {"bytes that do not read", [](const std::string& file) { put(file, "\x01\x02 no memory\n"); },
       " does not read as the \"Events\" folder kept"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    testing::NotesDevice a{0, testing::TreeKind::Disk};
    testing::NotesDevice b{1, testing::TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    test::ScratchDirectory dir;
    const std::string file = dir / "events-in-step";
    a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
    a.tree.put("Events/Lunch/A.md", "Soup\n");
    EXPECT_EQ(a.full().published, 1);
    b.pullFrom(a);
    EXPECT_EQ(b.incoming().written, 1);
    const std::string events = a.tree.rootPath() + "/Events", archive = dir / "archive";
    fs::copy(events, archive, fs::copy_options::recursive);
    b.tree.put("Events/Lunch/A.md", "Soup\nBread\n");
    EXPECT_EQ(b.full().published, 1);
    a.pullFrom(b);
    EXPECT_EQ(a.incoming().written, 1);

    fs::remove_all(events);
    fs::copy(archive, events, fs::copy_options::recursive);
    row.damage(file);
    a.restart();
    a.sync->rememberFolderWith(EventsInStepMemory::inFile(file, ""));
    testing::syncRounds(a, b, 3);
    for (auto* device : {&a, &b}) {
      const std::string all = testing::textsFrom(*device, "Events/Lunch/A");
      EXPECT_NE(all.find("Bread\n"), std::string::npos) << all;
      EXPECT_EQ(device->tree.get("Events/Lunch/A.md"), "Soup\nBread\n");
    }
    const auto named = std::count_if(a.warnings.begin(), a.warnings.end(), [&](const std::string& warning) {
      return warning.find(file) != std::string::npos;
    });
    EXPECT_EQ(named, row.named ? 1 : 0);
    if (row.named) {
      const auto told = std::find_if(a.warnings.begin(), a.warnings.end(), [&](const std::string& warning) {
        return warning.find(file) != std::string::npos;
      });
      if (told != a.warnings.end()) {
        EXPECT_NE(told->find(row.named), std::string::npos) << *told;
      }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
  }
}

}  // namespace
}  // namespace vostrelle::notes
