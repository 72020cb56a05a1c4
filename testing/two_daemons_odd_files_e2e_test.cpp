// What lies in the notes folder that the notes sync cannot take for notes: files at note paths
// that are no note at all, and a copy of an event's folder, claim file and all. Each is named,
// and its notes counted as skipped, while every other note goes on; none reads as a note that
// could not be written, and none goes unnoticed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// How many times the device logged `text`.
std::size_t timesLogged(Device& device, const std::string& text) {
  const std::string out = device.process().standardOutput();
  std::size_t count = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
  return count;
}

// The outcome of every run the device logged.
std::vector<std::string> everyOutcome(Device& device) {
  std::vector<std::string> texts;
  for (auto& line : runOutcomes(device.process().standardOutput(), 0)) texts.push_back(std::move(line.text));
  return texts;
}

bool anyOutcomeHolds(Device& device, const std::string& part) {
  const auto texts = everyOutcome(device);
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.find(part) != std::string::npos; });
}

// Runs A then B until `done` holds, at most four times each.
bool runBothUntil(Device& a, Device& b, const std::function<bool()>& done) {
  for (int round = 0; round < 4 && !done(); ++round) {
    a.sync();
    b.sync();
  }
  return done();
}

// Beside a note on A: the resource file a copy through another file system leaves (binary bytes
// under the note's name with "._" before it), and a named pipe under a note's name. Over several
// runs each is named once and counted as skipped, no run tells of a note not written, and the
// note beside them reaches B, its edits too. (A's folder is never read whole here: a pipe would
// hold the reader.)
TEST_F(TwoDaemons, FilesThatAreNoNotesAreNamedOnceAndCountedAsSkipped) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(runBothUntil(*a, *b, [&] { return b->notes().contains("agenda.md"); }));
  writeFile(a->event() / "._agenda.md", std::string("\0\5\26\7\0\2\0\0Mac OS X        \xff\xfe", 26));
  ASSERT_EQ(::mkfifo((a->event() / "pipe.md").c_str(), 0600), 0);
  std::vector<std::string> told;
  for (int run = 0; run < 4; ++run) told.push_back(a->runOnce());
  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  EXPECT_TRUE(runBothUntil(*a, *b, [&] { return b->notes().at("agenda.md") == "Soup\nBread\n"; }));
  for (int run = 0; run < 2; ++run) told.push_back(a->runOnce());

  const auto outcomes = everyOutcome(*a);
  EXPECT_TRUE(anyOutcomeHolds(*a, "skipped 2")) << ::testing::PrintToString(outcomes);
  EXPECT_FALSE(anyOutcomeHolds(*a, "could not write")) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(timesLogged(*a,
                        "WARNING [CalendarSharing/in] Notes: skipped \"Team lunch/._agenda.md\": it is a "
                        "file whose bytes are not UTF-8 text, no note"),
            1u)
      << a->process().standardOutput();
  EXPECT_EQ(timesLogged(*a,
                        "WARNING [CalendarSharing/in] Notes: skipped \"Team lunch/pipe.md\": it is a named "
                        "pipe, no note"),
            1u)
      << a->process().standardOutput();
  EXPECT_EQ(b->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\nBread\n"}}));
  struct stat info {};
  ASSERT_EQ(::lstat((a->event() / "pipe.md").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A copy of the event's folder on A, edited and given a new note: its notes are not synced, as
// the event keeps the folder it has, but the copy is named once with what to do, its notes are
// counted as skipped, and no run that looked at it says "nothing new". Moved into the event's
// folder, the new note reaches B.
TEST_F(TwoDaemons, ACopiedEventFolderIsNamedAndItsNotesCountedAsSkipped) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  const fs::path copy = a->event("Team lunch copy");
  fs::copy(a->event(), copy, fs::copy_options::recursive);
  writeFile(copy / "agenda.md", "Soup\nBread\n");
  writeFile(copy / "plan.md", "Noon\n");
  const std::string outcome = a->sync();
  EXPECT_NE(outcome, "nothing new");
  for (int run = 0; run < 3; ++run) a->runOnce();
  b->sync();
  EXPECT_TRUE(anyOutcomeHolds(*a, "skipped 2")) << ::testing::PrintToString(everyOutcome(*a));
  EXPECT_EQ(timesLogged(*a,
                        "WARNING [CalendarSharing/in] Notes: the folder \"Events/Team lunch copy\" holds the "
                        "claim (\".vostrelle-event\") of the event kept in \"Events/Team lunch\", so its 2 "
                        "notes are not synced; move them into that folder"),
            1u)
      << a->process().standardOutput();
  EXPECT_EQ(b->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\n"}}));

  fs::rename(copy / "plan.md", a->event() / "plan.md");
  fs::remove_all(copy);
  EXPECT_TRUE(runBothUntil(*a, *b, [&] { return b->notes().contains("plan.md"); }));
  EXPECT_EQ(a->notes(), b->notes());
}

}  // namespace
}  // namespace vostrelle::testing
