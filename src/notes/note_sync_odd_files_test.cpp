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

// The way out the warning names: with its claim file deleted, a copy no event takes is named
// still, until it is given the title of an event that has no folder yet, which takes it with its
// notes, whose partner then has them.
TEST_F(NoteSyncFaults, ACopyWithoutItsClaimIsNamedUntilAnEventTakesIt) {
  namespace fs = std::filesystem;
  const std::string events = a.tree.rootPath() + "/Events";
  a.event("e2", "Dinner");
  a.tree.put("Events/Lunch/A.md", "soup");
  EXPECT_EQ(a.full().published, 1);
  fs::copy(events + "/Lunch", events + "/Lunch copy", fs::copy_options::recursive);
  a.tree.put("Events/Lunch copy/B.md", "new in the copy");
  EXPECT_EQ(a.full().skipped, 2);
  fs::remove(events + "/Lunch copy/" + std::string(EventNotesStore::kClaimFile));
  for (int run = 0; run < 2; ++run) {
    const auto summary = a.full();
    EXPECT_EQ(summary.skipped, 2) << run;
    EXPECT_EQ(summary.published, 0) << run;
  }
  EXPECT_EQ(warningsNaming(a.warnings, "\"Events/Lunch copy\" has no claim file"), 1u);

  fs::rename(events + "/Lunch copy", events + "/Dinner");
  const auto summary = a.full();
  EXPECT_EQ(summary.published, 2);
  EXPECT_EQ(summary.skipped, 0);
  EXPECT_EQ(a.tree.get("Events/Dinner/" + std::string(EventNotesStore::kClaimFile)),
            EventNotesStore::claimText("e2"));
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "soup");
  b.pullFrom(a);
  b.incoming();
  EXPECT_EQ(b.tree.get("Events/Dinner/A.md"), "soup");
  EXPECT_EQ(b.tree.get("Events/Dinner/B.md"), "new in the copy");
  EXPECT_EQ(b.tree.get("Events/Lunch/A.md"), "soup");
}

// A folder made by hand under an event's earlier title, which no event takes, is named and its
// note counted as skipped whether or not another event's folder is there beside it.
class AFolderNoEventTakes : public NoteSyncFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(AFolderNoEventTakes, IsNamedWithOrWithoutOtherFolders) {
  const bool besideAnother = GetParam();
  if (besideAnother) {
    a.event("e2", "Dinner");
    a.tree.put("Events/Dinner/A.md", "soup");
  }
  a.event("e1", "Team lunch");
  a.tree.put("Events/Lunch/B.md", "typed under the old title");
  for (int run = 0; run < 2; ++run) {
    const auto summary = a.full();
    EXPECT_EQ(summary.skipped, 1) << run;
    EXPECT_EQ(summary.failed, 0) << run;
  }
  EXPECT_EQ(warningsNaming(a.warnings, "\"Events/Lunch\" has no claim file"), 1u);
  EXPECT_EQ(a.tree.get("Events/Lunch/B.md"), "typed under the old title");
}

INSTANTIATE_TEST_SUITE_P(NoteSyncFaults, AFolderNoEventTakes, ::testing::Values(false, true),
                         [](const auto& row) { return std::string(row.param ? "BesideAnother" : "Alone"); });

// A copy made beside an event's folder stays a copy when the daemon starts again, whatever its
// name and whichever of the two holds the newer text: the event keeps its own folder and notes
// on both devices, the copy keeps its notes, nothing is merged or written as a conflict copy, and
// the copy is named and its notes counted as skipped, as before the restart.
struct CopyCase {
  const char* label;
  const char* copy;          // the copy's name beside "Lunch"
  const char* editOriginal;  // a newer text of A.md in the event's folder after the copy, or null
  const char* editCopy;      // a text of A.md in the copy after it was made, or null
};

void PrintTo(const CopyCase& row, std::ostream* out) {
  *out << row.label;
}

class ACopyBesideAnEventFolder : public NoteSyncFaults, public ::testing::WithParamInterface<CopyCase> {
 protected:
  // Every document of a device's events whose name tells of a conflict copy.
  static std::vector<std::string> conflictCopies(const testing::NotesDevice& device) {
    std::vector<std::string> out;
    for (const auto& [path, text] : device.tree.files()) {
      if (path.find("(conflict") != std::string::npos) out.push_back(path);
    }
    return out;
  }
};

TEST_P(ACopyBesideAnEventFolder, StaysACopyAtARestart) {
  namespace fs = std::filesystem;
  const CopyCase& row = GetParam();
  const std::string events = a.tree.rootPath() + "/Events";
  const std::string copy = std::string("Events/") + row.copy;
  a.tree.put("Events/Lunch/A.md", "soup\n");
  ASSERT_EQ(a.full().published, 1);
  b.pullFrom(a);
  b.incoming();
  fs::copy(events + "/Lunch", a.tree.rootPath() + "/" + copy, fs::copy_options::recursive);
  std::string original = "soup\n";
  std::string copied = "soup\n";
  if (row.editOriginal) {
    original = row.editOriginal;
    a.tree.put("Events/Lunch/A.md", original);
  }
  if (row.editCopy) {
    copied = row.editCopy;
    a.tree.put(copy + "/A.md", copied);
  }
  const auto expect = [&](const std::string& when) {
    EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), original) << when;
    EXPECT_EQ(a.tree.get(copy + "/A.md"), copied) << when;
    EXPECT_TRUE(a.tree.get(copy + "/" + std::string(EventNotesStore::kClaimFile))) << when;
    EXPECT_EQ(b.tree.get("Events/Lunch/A.md"), original) << when;
    EXPECT_EQ(conflictCopies(a), std::vector<std::string>{}) << when;
    EXPECT_EQ(conflictCopies(b), std::vector<std::string>{}) << when;
    EXPECT_EQ(warningsNaming(a.warnings, "\"" + copy + "\" holds the claim"), 1u) << when;
  };
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(a.full().skipped, 1) << run;
    b.pullFrom(a);
    b.incoming();
  }
  expect("before a restart");
  for (int restart = 0; restart < 2; ++restart) {
    // A process started again names the copy again, once.
    a.warnings.clear();
    a.restart();
    EXPECT_EQ(a.incoming().written, 0) << restart;
    EXPECT_EQ(a.full().skipped, 1) << restart;
    b.pullFrom(a);
    b.incoming();
    b.full();
    a.pullFrom(b);
    a.incoming();
    expect("after restart " + std::to_string(restart));
  }
}

INSTANTIATE_TEST_SUITE_P(
    NoteSyncFaults, ACopyBesideAnEventFolder,
    ::testing::Values(CopyCase{"SameNameInAnotherCase", "lunch", nullptr, nullptr},
                      CopyCase{"ANameThatSortsFirst", "0 Lunch", nullptr, nullptr},
                      CopyCase{"OlderTextSortingFirst", "0 Lunch", "soup\nbread\n", nullptr},
                      CopyCase{"NewerTextInTheCopy", "lunch", nullptr, "soup\ntyped in the copy\n"},
                      CopyCase{"NewerTextInACopySortingFirst", "0 Lunch", nullptr,
                               "soup\ntyped in the copy\n"}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace vostrelle::notes
