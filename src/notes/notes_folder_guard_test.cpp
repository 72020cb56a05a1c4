// The memory of the "Events" folder the notes were in step with, as kept in its file: what it
// writes, and what it reads back of files written now and by earlier versions.

#include "notes/notes_folder_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"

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

  memory.keep(NotesLocation::FolderIdentity{2049, 131077});
  EXPECT_EQ(contents(file), "2049 131077\n/home/ann/Notes\n");
  memory.keep(std::nullopt);
  EXPECT_EQ(contents(file), "-\n/home/ann/Notes\n");

  using Identity = NotesLocation::FolderIdentity;
  struct Case {
    std::string what, text;
    bool recalled;
    std::optional<Identity> identity = std::nullopt;
    bool thisNotesFolder = true;
  };
  const std::vector<Case> cases = {
      {"kept for this notes folder", "2049 131077\n/home/ann/Notes\n", true, Identity{2049, 131077}},
      {"kept before its Events was there", "-\n/home/ann/Notes\n", true},
      {"kept for the notes folder configured before", "2049 131077\n/home/ann/Old notes\n", true,
       Identity{2049, 131077}, false},
      {"kept before the notes folder was written too", "2049 131077\n", true, Identity{2049, 131077}},
      {"an identity that does not read", "2049x131077\n/home/ann/Notes\n", false},
      {"an inode that does not read", "2049 \n/home/ann/Notes\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    put(file, c.text);
    const auto recalled = EventsInStepMemory::inFile(file, "/home/ann/Notes").recall();
    ASSERT_EQ(recalled.has_value(), c.recalled) << c.what;
    if (!recalled) continue;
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

}  // namespace
}  // namespace vostrelle::notes
