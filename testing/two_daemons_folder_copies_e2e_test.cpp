// A copy of an event's folder made beside it on A (`cp -r`), claim file and all: A's daemon names
// it and leaves it alone, and it stays so when that daemon starts again, whatever the copy's name
// sorts as and whichever of the two holds the newer text. With its claim file deleted and the
// title of an event that has no folder yet, the copy becomes that event's folder.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// Every note of a device's "Events" that is a conflict copy.
std::vector<std::string> conflictCopies(const Device& device) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(device.notesFolder()) / "Events")) {
    const std::string name = entry.path().filename().string();
    if (name.find("(conflict") != std::string::npos) out.push_back(name);
  }
  return out;
}

struct FolderCopyCase {
  const char* name;
  const char* copy;    // beside "Team lunch"
  bool originalNewer;  // else the copy holds the newer text
  friend void PrintTo(const FolderCopyCase& c, std::ostream* out) { *out << c.name; }
};

class AFolderCopy : public TwoDaemons, public ::testing::WithParamInterface<FolderCopyCase> {};

TEST_P(AFolderCopy, StaysACopyWhenTheDaemonStartsAgain) {
  const FolderCopyCase& c = GetParam();
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  fs::copy(a->event(), a->event(c.copy), fs::copy_options::recursive);
  std::map<std::string, std::string> agenda{{"agenda.md", "Soup\n"}};
  std::map<std::string, std::string> copied = agenda;
  if (c.originalNewer) {
    agenda["agenda.md"] = "Soup\nBread\n";
    writeFile(a->event() / "agenda.md", agenda["agenda.md"]);
  } else {
    copied["agenda.md"] = "Soup\nTyped in the copy\n";
    writeFile(a->event(c.copy) / "agenda.md", copied["agenda.md"]);
  }
  const std::string named =
      "WARNING [CalendarSharing/in] Notes: the folder \"Events/" + std::string(c.copy) +
      "\" holds the claim (\".vostrelle-event\") of the event kept in \"Events/Team lunch\"";
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart == 0 ? "before a restart" : "after restart " + std::to_string(restart));
    if (restart > 0) {
      a->stop();
      a->start();
    }
    for (int round = 0; round < 2; ++round) {
      a->sync();
      b->sync();
    }
    EXPECT_EQ(a->notes(), agenda);
    EXPECT_EQ(b->notes(), agenda);
    EXPECT_EQ(a->notes(c.copy), copied);
    EXPECT_TRUE(fs::exists(a->event(c.copy) / ".vostrelle-event"));
    EXPECT_EQ(conflictCopies(*a), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(*b), std::vector<std::string>{});
    EXPECT_NE(a->process().standardOutput().find(named), std::string::npos) << a->process().standardOutput();
  }
}

INSTANTIATE_TEST_SUITE_P(TwoDaemons, AFolderCopy,
                         ::testing::Values(FolderCopyCase{"SameNameInAnotherCase", "team lunch", false},
                                           FolderCopyCase{"OlderTextSortingFirst", "0 Team lunch", true},
                                           FolderCopyCase{"NewerTextSortingFirst", "0 Team lunch", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The way out the warning names: the copy's claim file deleted, and the folder given the title of
// an event that has no folder yet. Until it has that name it is named as a folder no event took;
// then that event takes it, and B has its notes there, through a restart of A as well.
TEST_F(TwoDaemons, ACopyWithoutItsClaimBecomesTheFolderOfTheEventItIsNamedAfter) {
  a->stop();
  vaults->putEvent(0, "event-2", "Dinner", "2026-12-15");
  a->start();
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  fs::copy(a->event(), a->event("Team lunch copy"), fs::copy_options::recursive);
  writeFile(a->event("Team lunch copy") / "menu.md", "Fish\n");
  a->sync();
  fs::remove(a->event("Team lunch copy") / ".vostrelle-event");
  EXPECT_EQ(a->sync(), "skipped 2");
  EXPECT_NE(
      a->process().standardOutput().find(
          "WARNING [CalendarSharing/in] Notes: the folder \"Events/Team lunch copy\" has no claim file"),
      std::string::npos)
      << a->process().standardOutput();

  fs::rename(a->event("Team lunch copy"), a->event("Dinner"));
  const std::map<std::string, std::string> dinner{{"agenda.md", "Soup\n"}, {"menu.md", "Fish\n"}};
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart == 0 ? "before a restart" : "after a restart");
    if (restart > 0) {
      a->stop();
      a->start();
    }
    for (int round = 0; round < 3 && b->notes("Dinner") != dinner; ++round) {
      a->sync();
      b->sync();
    }
    EXPECT_EQ(b->notes("Dinner"), dinner);
    EXPECT_EQ(a->notes("Dinner"), dinner);
    EXPECT_EQ(b->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\n"}}));
    EXPECT_EQ(a->sync(), "nothing new");
  }
}

}  // namespace
}  // namespace vostrelle::testing
