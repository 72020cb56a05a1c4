#include "fs/path_change_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/test_support.h"
#include "daemon/path_watcher.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using files::PathChangeLog;
using Paths = std::vector<std::string>;

// Branches of one watch's change log, filled by a real watcher over a scratch folder.
class PathChangeLogBranches : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  const std::string events = scratch.path() + "/Events";
  std::shared_ptr<PathChangeLog> log = std::make_shared<PathChangeLog>();
  std::shared_ptr<PathWatcher> watcher;

  void start() {
    watcher = PathWatcher::start(
        events, [] {}, 50ms, log);
  }
  void write(const std::string& name) { std::ofstream(events + "/" + name) << name; }
  std::string at(const std::string& name) const { return events + "/" + name; }
};

// Every reader of the one watch hears every change made after its branch was made, and a take
// from one takes nothing from another, the log itself and branches of branches alike.
TEST_F(PathChangeLogBranches, EachBranchHearsEveryChangeAndTakesOnlyItsOwn) {
  fs::create_directories(events);
  start();
  log->take();
  auto first = log->branch();
  auto second = first->branch();
  write("a.md");
  const auto fromLog = log->take();
  EXPECT_TRUE(fromLog.whole());
  EXPECT_EQ(fromLog.paths, Paths{at("a.md")});
  const auto fromFirst = first->take();
  EXPECT_TRUE(fromFirst.whole());
  EXPECT_EQ(fromFirst.paths, Paths{at("a.md")});

  write("b.md");
  const auto fromSecond = second->take();
  EXPECT_TRUE(fromSecond.whole());
  EXPECT_EQ(fromSecond.paths, (Paths{at("a.md"), at("b.md")}));
  EXPECT_EQ(first->take().paths, Paths{at("b.md")});
  EXPECT_EQ(log->take().paths, Paths{at("b.md")});

  // A branch let go is no more told of anything; the others go on.
  first.reset();
  write("c.md");
  EXPECT_EQ(log->take().paths, Paths{at("c.md")});
}

// A branch is whole only where the log it came from would be: not while the path is awaited,
// not across the watch set up again, and never once the watcher stopped or the log it was
// branched from was let go.
TEST_F(PathChangeLogBranches, ABranchIsWholeOnlyWhileTheWatchIsOnThePath) {
  start();
  auto early = log->branch();
  EXPECT_FALSE(early->take().whole());  // "Events" is not there yet
  fs::create_directories(events);
  ASSERT_TRUE(test::eventually([&] { return early->take().whole(); }));
  write("a.md");
  EXPECT_EQ(early->take().paths, Paths{at("a.md")});

  auto branch = log->branch();
  auto ofBranch = branch->branch();
  EXPECT_TRUE(branch->take().whole());
  watcher->stop();
  write("b.md");
  EXPECT_FALSE(branch->take().whole());
  EXPECT_FALSE(early->take().whole());
  EXPECT_FALSE(log->take().whole());
  watcher.reset();
  EXPECT_FALSE(branch->take().whole());

  // A log that a watcher fills again, and a branch of a branch let go.
  start();
  log->take();
  EXPECT_TRUE(log->take().whole());
  auto again = log->branch();
  EXPECT_TRUE(again->take().whole());
  EXPECT_FALSE(branch->take().whole()) << "changes made while the watch was stopped went unseen";
  branch.reset();
  EXPECT_FALSE(ofBranch->take().whole());
}

// A reader that holds the watched folder open follows that folder's changes where the path
// now leads elsewhere, until a take that looks at the path has the watch set up again.
TEST_F(PathChangeLogBranches, AHeldFolderIsFollowedUntilTheWatchIsSetUpAgain) {
  fs::create_directories(scratch.path() + "/one");
  fs::create_directories(scratch.path() + "/two");
  fs::create_directory_symlink(scratch.path() + "/one", events);
  start();
  log->take();
  auto held = log->branch();
  EXPECT_TRUE(held->takeOfHeldFolder().whole());

  // Pointed elsewhere as a user does it: a new link renamed over the old one.
  fs::create_directory_symlink(scratch.path() + "/two", events + ".new");
  fs::rename(events + ".new", events);
  std::ofstream(scratch.path() + "/one/a.md") << "a";
  const auto followed = held->takeOfHeldFolder();
  EXPECT_TRUE(followed.whole());
  EXPECT_EQ(followed.paths, Paths{at("a.md")});

  EXPECT_FALSE(log->take().whole());
  EXPECT_TRUE(test::eventually([&] { return !held->takeOfHeldFolder().whole(); }));
}

}  // namespace
}  // namespace vostrelle::daemon
