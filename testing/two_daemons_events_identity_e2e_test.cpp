// An "Events" folder deleted and made again at once, which the file system may hand the inode of
// the one deleted: it is another folder, and neither device removes a note for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

constexpr const char* kWaitingForTheEventsInStep =
    "waiting for the \"Events\" folder the notes were in step with";

// A's "Events" deleted with every note in it and made again, with a run in between: the new
// folder has the inode of the one deleted (ext4 gives it), yet A takes it for another folder,
// withdraws nothing and tells in notes-status that it waits for the folder the notes were in step
// with; B removes nothing and goes on editing. Where another file took the inode first, A's
// memory of the folder is made to name the new one's device and inode, as it would have. Once
// the event folder is copied back from a backup, both are in step with nothing lost.
TEST_F(TwoDaemons, AnEventsFolderMadeAgainWithItsInodeRemovesNothing) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 2");
  EXPECT_EQ(b->sync(), "wrote 2");
  const fs::path backup = dir / "backup";
  fs::copy(a->event(), backup, fs::copy_options::recursive);

  const fs::path events = fs::path(a->notesFolder()) / "Events";
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(::stat(events.c_str(), &before), 0);
  fs::remove_all(events);
  fs::create_directory(events);
  ASSERT_EQ(::stat(events.c_str(), &after), 0);
  if (after.st_ino != before.st_ino) {
    a->stop();
    const fs::path memory = fs::path(a->stateDirectory()) / "events-in-step";
    const std::string kept = readFile(memory);
    writeFile(memory, std::to_string(after.st_dev) + " " + std::to_string(after.st_ino) +
                          kept.substr(kept.find('\n')));
    a->start();
  }

  EXPECT_EQ(a->sync(), kWaitingForTheEventsInStep);
  const auto status = a->status();
  EXPECT_EQ(status.lastOutcome, kWaitingForTheEventsInStep);
  EXPECT_EQ(status.notesFolder, a->notesFolder());
  EXPECT_EQ(b->sync(), "nothing new");
  writeFile(b->event() / "plan.md", "Noon\nBread\n");
  EXPECT_EQ(b->sync(), "shared 1");
  EXPECT_EQ(a->sync(), kWaitingForTheEventsInStep);
  EXPECT_EQ(b->sync(), "nothing new");
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\nBread\n"}};
  EXPECT_EQ(b->notes(), expected);
  EXPECT_TRUE(a->notes().empty());
  EXPECT_NE(
      a->process().standardOutput().find("WARNING [CalendarSharing] Notes daemon: the notes folder " +
                                         events.string() + " is not the folder the notes were in step with"),
      std::string::npos)
      << a->process().standardOutput();

  fs::copy(backup, a->event(), fs::copy_options::recursive);
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);
}

}  // namespace
}  // namespace vostrelle::testing
