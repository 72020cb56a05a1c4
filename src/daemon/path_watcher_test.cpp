#include "daemon/path_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

  std::shared_ptr<PathWatcher> watch(const std::string& path, std::chrono::milliseconds latency = 50ms) {
    return PathWatcher::start(
        path, [this] { ++calls; }, latency);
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

}  // namespace
}  // namespace vostrelle::daemon
