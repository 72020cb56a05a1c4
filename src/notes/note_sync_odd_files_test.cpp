// What lies in the event folders that the notes sync cannot take for notes: files at note paths
// that are no note at all, and copies of an event's folder that carry its claim.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

std::size_t warningsNaming(const std::vector<std::string>& warnings, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(warnings.begin(), warnings.end(),
                    [&](const std::string& warning) { return warning.find(part) != std::string::npos; }));
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct NotANote {
  const char* label;
  std::string name;
  std::string what;
  bool pipe;  // else a file of bytes that are not UTF-8 text
};

void PrintTo(const NotANote& odd, std::ostream* out) {
  *out << odd.label;
}

class NotANoteInAFolder : public NoteSyncFaults, public ::testing::WithParamInterface<NotANote> {
 protected:
  void make(const std::string& path, const std::string& bytes) {
    if (GetParam().pipe) {
      std::filesystem::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      writeBytes(path, bytes);
    }
  }
};

// A file at a note path that is no note at all is left alone and counted as skipped at every
// check, never as a note not written; it is named once, and again only once it changed. The note
// beside it goes on.
TEST_P(NotANoteInAFolder, IsSkippedAndNamedOnceUntilItChanges) {
  const NotANote& odd = GetParam();
  a.tree.put("Events/Lunch/A.md", "soup");
  const std::string path = a.tree.rootPath() + "/Events/Lunch/" + odd.name;
  make(path, std::string("\0\5\26\7\0\2\0\0Mac OS X        \xff\xfe", 26));
  for (int run = 0; run < 3; ++run) {
    const auto summary = a.full();
    EXPECT_EQ(summary.published, run == 0 ? 1 : 0) << run;
    EXPECT_EQ(summary.skipped, 1) << run;
    EXPECT_EQ(summary.failed, 0) << run;
    EXPECT_EQ(summary.refused, 0) << run;
    EXPECT_EQ(a.incoming().failed, 0) << run;
  }
  EXPECT_EQ(warningsNaming(a.warnings, odd.name), 1u);
  EXPECT_EQ(warningsNaming(a.warnings, "it is " + odd.what + ", no note"), 1u);

  make(path, std::string("\0\5\26\7\0\2\0\0Mac OS X, again\xff", 24));
  EXPECT_EQ(a.full().skipped, 1);
  EXPECT_EQ(a.full().skipped, 1);
  EXPECT_EQ(warningsNaming(a.warnings, odd.name), 2u);

  b.pullFrom(a);
  EXPECT_TRUE(b.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})));
  EXPECT_FALSE(b.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", odd.name})));
  // Once a note, it is carried as any other.
  std::filesystem::remove(path);
  a.tree.put("Events/Lunch/" + odd.name, "a note now");
  const auto summary = a.full();
  EXPECT_EQ(summary.published, 1);
  EXPECT_EQ(summary.skipped, 0);
}

INSTANTIATE_TEST_SUITE_P(NoteSyncFaults, NotANoteInAFolder,
                         ::testing::Values(NotANote{"ResourceFileOfACopy", "._A.md",
                                                    "a file whose bytes are not UTF-8 text", false},
                                           NotANote{"NamedPipe", "pipe.md", "a named pipe", true}),
                         [](const auto& row) { return std::string(row.param.label); });

// Notes whose names are not UTF-8 are skipped at every check, and each is named once, however
// many checks look at its folder, and again only once it changed; gone and back, it is named again.
TEST_F(NoteSyncFaults, NotesNamedInBytesThatAreNotUtf8AreNamedOnceUntilTheyChange) {
  a.tree.put("Events/Lunch/A.md", "soup");
  const std::string folder = a.tree.rootPath() + "/Events/Lunch/";
  const std::vector<std::string> names = {"caf\xe9.md", "\xff\xfe.md", "plan \xc3.md"};
  for (const auto& name : names) writeBytes(folder + name, "a note");
  const auto named = [&] { return warningsNaming(a.warnings, "its name is not UTF-8 text"); };
  for (int run = 0; run < 4; ++run) {
    const auto summary = a.full();
    EXPECT_EQ(summary.skipped, 3) << run;
    EXPECT_EQ(summary.failed, 0) << run;
    a.incoming();
    EXPECT_EQ(named(), 3u) << run;
  }
  // Changed: named again, once.
  std::filesystem::last_write_time(
      folder + names[0], std::filesystem::last_write_time(folder + names[0]) + std::chrono::seconds(5));
  writeBytes(folder + names[1], "a note, changed");
  std::filesystem::last_write_time(
      folder + names[1], std::filesystem::last_write_time(folder + names[1]) + std::chrono::seconds(5));
  for (int run = 0; run < 3; ++run) EXPECT_EQ(a.full().skipped, 3) << run;
  EXPECT_EQ(named(), 5u);
  // Gone, then back: named again.
  std::filesystem::remove(folder + names[2]);
  EXPECT_EQ(a.full().skipped, 2);
  writeBytes(folder + names[2], "back");
  for (int run = 0; run < 3; ++run) EXPECT_EQ(a.full().skipped, 3) << run;
  EXPECT_EQ(named(), 6u);
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "soup");
}

// A copy of an event's folder carries its claim, so that the event's lookup, which keeps to the
// folder it finds first, never reaches it: the copy is named, once for as long as it stays, and
// its notes are counted as skipped at every check; the notes of the event's own folder go on.
// Moved into that folder, its notes are synced.
TEST_F(NoteSyncFaults, ACopyOfAnEventFolderIsNamedAndItsNotesCountedAsSkipped) {
  namespace fs = std::filesystem;
  const std::string events = a.tree.rootPath() + "/Events";
  a.tree.put("Events/Lunch/A.md", "soup");
  EXPECT_EQ(a.full().published, 1);
  fs::copy(events + "/Lunch", events + "/Lunch copy", fs::copy_options::recursive);
  a.tree.put("Events/Lunch copy/A.md", "soup, edited in the copy");
  a.tree.put("Events/Lunch copy/B.md", "new in the copy");
  const std::string named =
      "Notes: the folder \"Events/Lunch copy\" holds the claim (\".vostrelle-event\") of the event kept in "
      "\"Events/Lunch\", so its 2 notes are not synced; move them into that folder, or delete the claim file "
      "in the copy and give it an event of its own";
  for (int run = 0; run < 3; ++run) {
    const auto summary = a.full();
    EXPECT_EQ(summary.skipped, 2) << run;
    EXPECT_EQ(summary.published, 0) << run;
    EXPECT_EQ(summary.failed, 0) << run;
  }
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(), named), 1);
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "soup");
  EXPECT_TRUE(fs::exists(events + "/Lunch copy/B.md"));

  fs::rename(events + "/Lunch copy/B.md", events + "/Lunch/B.md");
  fs::remove_all(events + "/Lunch copy");
  const auto summary = a.full();
  EXPECT_EQ(summary.published, 1);
  EXPECT_EQ(summary.skipped, 0);
  b.pullFrom(a);
  EXPECT_TRUE(b.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "B.md"})));
  // Made again, it is named again.
  fs::copy(events + "/Lunch", events + "/Lunch copy", fs::copy_options::recursive);
  EXPECT_EQ(a.full().skipped, 2);
  EXPECT_EQ(warningsNaming(a.warnings, "\"Events/Lunch copy\" holds the claim"), 2u);
}

}  // namespace
}  // namespace vostrelle::notes
