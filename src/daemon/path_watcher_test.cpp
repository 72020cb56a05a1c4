#include "daemon/path_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/test_support.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::eventually;

class PathWatcherTest : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  const std::string root = scratch.path();
  std::atomic<int> calls{0};

  std::shared_ptr<PathChangeLog> log = std::make_shared<PathChangeLog>();

  std::shared_ptr<PathWatcher> watch(const std::string& path, std::chrono::milliseconds latency = 50ms) {
    return PathWatcher::start(
        path, [this] { ++calls; }, latency, log);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Waits for a call after `before`.
  bool changedSince(int before) {
    return eventually([&] { return calls.load() > before; });
  }
};

TEST_F(PathWatcherTest, ReportsChangesInExistingAndNewDirectories) {
  write(root + "/note.md", "one");
  auto watcher = watch(root);
  write(root + "/note.md", "two");  // content only
  ASSERT_TRUE(changedSince(0));

  int before = calls;
  fs::create_directories(root + "/event/deeper");
  ASSERT_TRUE(changedSince(before));
  std::this_thread::sleep_for(100ms);  // let the new directories' watches settle in
  before = calls;
  write(root + "/event/deeper/note.md", "three");
  ASSERT_TRUE(changedSince(before));

  before = calls;
  fs::remove_all(root + "/event");
  ASSERT_TRUE(changedSince(before));

  watcher->stop();
  before = calls;
  write(root + "/after.md", "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), before);
}

TEST_F(PathWatcherTest, APathThatAppearsLaterIsWatchedFromThen) {
  const std::string events = root + "/notes/Events";
  auto watcher = watch(events);
  fs::create_directories(events);
  ASSERT_TRUE(changedSince(0));  // its appearance counts
  std::this_thread::sleep_for(100ms);
  int before = calls;
  write(events + "/a.md", "x");
  ASSERT_TRUE(changedSince(before));

  // Removed and made again: still watched.
  fs::remove_all(root + "/notes");
  std::this_thread::sleep_for(100ms);
  fs::create_directories(events);
  std::this_thread::sleep_for(100ms);
  before = calls;
  write(events + "/b.md", "y");
  ASSERT_TRUE(changedSince(before));
}

TEST_F(PathWatcherTest, FollowsALinkAtTheWatchedPathButNoneBelowIt) {
  fs::create_directories(root + "/real/event");
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_directory_symlink(root + "/elsewhere", root + "/real/out");
  auto watcher = watch(root + "/link");
  write(root + "/elsewhere/note.md", "outside the tree");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0);
  write(root + "/real/event/note.md", "inside");
  ASSERT_TRUE(changedSince(0));
}

TEST_F(PathWatcherTest, WatchesASingleFile) {
  const std::string file = root + "/config.json";
  write(file, "{}");
  auto watcher = watch(file);
  write(file, "{\"a\":1}");
  ASSERT_TRUE(changedSince(0));
}

TEST_F(PathWatcherTest, ChangesBeforeTheStartAreNotReported) {
  write(root + "/early.md", "x");
  auto watcher = watch(root);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(PathWatcherTest, FirstChangeComesAtOnceAndABurstIsGathered) {
  // With a latency of an hour, only the first delivery of a burst can come during the test.
  auto watcher = watch(root, 1h);
  for (int i = 0; i < 200; ++i) write(root + "/f" + std::to_string(i % 10) + ".md", std::to_string(i));
  ASSERT_TRUE(changedSince(0));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);
}

// The change log names the paths that changed, each once, by the time the callback comes for
// them, and says when that list is not everything: before the watch was armed, after the
// watched folder went and came back, and when more paths came than it keeps.
TEST_F(PathWatcherTest, TheChangeLogNamesThePathsAndSaysWhenItCannot) {
  fs::create_directories(root + "/Events/Lunch");
  fs::create_directories(root + "/Events/Dinner");
  auto watcher = watch(root + "/Events");
  EXPECT_FALSE(log->take().whole());  // changes before the watch was armed were not seen

  write(root + "/Events/Lunch/a.md", "one");
  write(root + "/Events/Lunch/a.md", "two");
  write(root + "/Events/Dinner/b.md", "three");
  ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
  std::this_thread::sleep_for(100ms);  // the second burst's paths too
  auto changes = log->take();
  EXPECT_TRUE(changes.whole());
  EXPECT_EQ(changes.paths,
            (std::vector<std::string>{root + "/Events/Dinner/b.md", root + "/Events/Lunch/a.md"}));
  EXPECT_TRUE(log->take().paths.empty());

  int before = calls;
  fs::create_directory(root + "/Events/Brunch");
  ASSERT_TRUE(changedSince(before));
  changes = log->take();
  EXPECT_TRUE(changes.whole());
  EXPECT_EQ(changes.paths, std::vector<std::string>{root + "/Events/Brunch"});

  // The watched folder gone and back: what happened in between was not seen.
  fs::remove_all(root + "/Events");
  fs::create_directories(root + "/Events/Lunch");
  ASSERT_TRUE(eventually([&] { return fs::exists(root + "/Events/Lunch"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(log->take().whole());
  before = calls;
  write(root + "/Events/Lunch/c.md", "four");
  ASSERT_TRUE(changedSince(before));
  std::this_thread::sleep_for(100ms);
  changes = log->take();
  EXPECT_TRUE(changes.whole());
  EXPECT_EQ(changes.paths, std::vector<std::string>{root + "/Events/Lunch/c.md"});

  // More paths than the log keeps, taken once the deliveries have stopped.
  before = calls;
  for (std::size_t i = 0; i <= PathChangeLog::kMaxPaths; ++i)
    write(root + "/Events/Lunch/n" + std::to_string(i) + ".md", "x");
  ASSERT_TRUE(eventually([&] {
    const int seen = calls;
    std::this_thread::sleep_for(200ms);
    return seen > before && calls.load() == seen;
  }));
  changes = log->take();
  EXPECT_TRUE(changes.overflowed);
  EXPECT_FALSE(changes.whole());
  EXPECT_TRUE(changes.paths.empty());
}

// A run asked for right after a note was saved takes the log at once: the save is in it,
// whether or not the watcher's thread had got round to reading it.
TEST_F(PathWatcherTest, ATakeRightAfterAChangeHoldsIt) {
  fs::create_directories(root + "/Events/Lunch");
  auto watcher = watch(root + "/Events");
  log->take();
  for (int i = 0; i < 200; ++i) {
    const std::string note = root + "/Events/Lunch/n" + std::to_string(i) + ".md";
    write(note, "x");
    const auto changes = log->take();
    ASSERT_TRUE(changes.whole()) << i;
    ASSERT_NE(std::find(changes.paths.begin(), changes.paths.end(), note), changes.paths.end()) << i;
  }
}

}  // namespace
}  // namespace vostrelle::daemon
