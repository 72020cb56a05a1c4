// Files of the daemon's own in its state folder, found missing, damaged or unreadable at a start:
// the daemon names each once, in a WARNING and in "notes-status", goes on from what it can prove,
// and neither device loses an edit on its account.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& file)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) {
  *out << damage.name;
}

const auto kFolder = [](const fs::path& file) {
  fs::remove(file);
  fs::create_directories(file / "inside");
};

// The journal of notes written, as a kill and then damage left it: a folder in its place, empty, cut
// inside an entry, or bytes that are no entry. A's runs go on (the outcome is a run's, never none),
// the journal is named once in a WARNING and in "notes-status", and both sides' edits move again.
class DamagedJournal : public TwoDaemons, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedJournal, IsNamedOnceAndTheNotesMoveAgain) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  EXPECT_EQ(a->sync(), "shared 1");
  EXPECT_EQ(b->sync(), "wrote 1");
  a->kill();
  const fs::path journal = fs::path(a->stateDirectory()) / "notes-written";
  GetParam().apply(journal);
  a->start();

  EXPECT_EQ(a->sync(), "nothing new");
  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 1");
  EXPECT_EQ(b->sync(), "wrote 1, shared 1");
  EXPECT_EQ(a->sync(), "wrote 1");
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\nBread\n"}, {"plan.md", "Noon\n"}};
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);

  const std::string out = a->process().standardOutput();
  EXPECT_EQ(
      countOf(out, "WARNING [CalendarSharing/in] Notes: the journal of notes written " + journal.string()),
      1u)
      << out;
  const auto status = a->status();
  ASSERT_EQ(status.ownFilesDamaged.size(), 1u);
  EXPECT_NE(status.ownFilesDamaged[0].find(journal.string()), std::string::npos) << status.ownFilesDamaged[0];
  EXPECT_FALSE(fs::is_directory(journal));
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, DamagedJournal,
    ::testing::Values(Damage{"AFolder", kFolder},
                      Damage{"Empty", [](const fs::path& file) { writeFile(file, ""); }},
                      Damage{"Cut", [](const fs::path& file) { writeFile(file, "w 5 14 "); }},
                      Damage{"Garbage",
                             [](const fs::path& file) { writeFile(file, "\x01\x02 no journal\n"); }}),
    [](const auto& row) { return std::string(row.param.name); });

// The memory of the "Events" folder in step missing (a state folder made anew), a folder, or bytes
// that do not read, while A was stopped and its "Events" put back from an older archive, one taken
// before B added a line that A then took: the line stays on both devices, as it does with the
// memory intact, and A names the memory once, in a WARNING and in "notes-status".
class DamagedFolderMemory : public TwoDaemons, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFolderMemory, AndAnOlderEventsPutBackRevertNothing) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  EXPECT_EQ(a->sync(), "shared 1");
  EXPECT_EQ(b->sync(), "wrote 1");
  const fs::path events = fs::path(a->notesFolder()) / "Events", archive = dir / "archive";
  fs::copy(events, archive, fs::copy_options::recursive);
  writeFile(b->event() / "agenda.md", "Soup\nBread\n");
  EXPECT_EQ(b->sync(), "shared 1");
  EXPECT_EQ(a->sync(), "wrote 1");

  a->stop();
  const fs::path memory = fs::path(a->stateDirectory()) / "events-in-step";
  GetParam().apply(memory);
  fs::remove_all(events);
  fs::copy(archive, events, fs::copy_options::recursive);
  a->start();
  ASSERT_TRUE(agree()) << a->everyOutput() << "\n----\n" << b->everyOutput();
  for (Device* device : {a.get(), b.get()}) {
    EXPECT_EQ(device->notes().at("agenda.md"), "Soup\nBread\n");
  }

  const std::string out = a->process().standardOutput();
  EXPECT_EQ(countOf(out, "WARNING [CalendarSharing/in] Notes: " + memory.string()), 1u) << out;
  const auto status = a->status();
  ASSERT_EQ(status.ownFilesDamaged.size(), 1u);
  EXPECT_NE(status.ownFilesDamaged[0].find(memory.string()), std::string::npos) << status.ownFilesDamaged[0];
  EXPECT_TRUE(fs::is_regular_file(memory));
}

INSTANTIATE_TEST_SUITE_P(TwoDaemons, DamagedFolderMemory,
                         ::testing::Values(Damage{"Missing", [](const fs::path& file) { fs::remove(file); }},
                                           Damage{"AFolder", kFolder},
                                           Damage{"Garbage",
                                                  [](const fs::path& file) {
                                                    writeFile(file, "\x01\x02 no memory\n");
                                                  }}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vostrelle::testing
