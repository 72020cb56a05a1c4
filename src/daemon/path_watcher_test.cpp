#include "daemon/path_watcher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/test_support.h"
#include "diagnostics/test_support.h"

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

  std::shared_ptr<files::PathChangeLog> log = std::make_shared<files::PathChangeLog>();

  std::shared_ptr<PathWatcher> watch(const std::string& path, std::chrono::milliseconds latency = 50ms) {
    return PathWatcher::start(
        path, [this] { ++calls; }, latency, log);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Waits for a call after `before`.
  bool changedSince(int before) {
    return eventually([&] { return calls.load() > before; });
  }
  // Once `changes` is whole again, a write at `path` is told and is all it names.
  void expectWatchedFromThen(files::PathChangeLog& changes, const std::string& path) {
    ASSERT_TRUE(eventually([&] { return changes.take().whole(); }));
    const int before = calls;
    write(path, "x");
    ASSERT_TRUE(changedSince(before));
    const auto taken = changes.take();
    EXPECT_TRUE(taken.whole());
    EXPECT_EQ(taken.paths, std::vector<std::string>{path});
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
  for (std::size_t i = 0; i <= files::PathChangeLog::kMaxPaths; ++i)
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

// A file below the path with another name elsewhere (a hard link, as backups make them): a
// write through that name is told under the file's names below the path, whether the name was
// made before the watch began or after it, outside the path or in another folder below it, and
// the name's making is told too: a name made below the path by its folder's watch at once, one
// made outside, which no watch is told of, by the look at every file that the log's reader asks
// for, and by no take before it: a take looks at no file.
TEST_F(PathWatcherTest, AWriteThroughAnotherNameOfAFileIsToldUnderItsNamesBelow) {
  // How the note came to be: before the watch began, or after it (written, moved in from
  // outside the path, or written in a folder made after the watch began).
  enum class Note { Before, Written, MovedIn, InNewFolder };
  struct Case {
    const char* name;
    Note made;
    bool namedBeforeWatch;
    const char* other;  // the second name, below the case's folder
  };
  const Case cases[] = {
      {"named outside before the watch", Note::Before, true, "backup/a.md"},
      {"named outside after the watch", Note::Before, false, "backup/a.md"},
      {"a note made after the watch, then named outside", Note::Written, false, "backup/a.md"},
      {"named in another folder below the path", Note::Before, false, "Events/Dinner/a.md"},
      {"a note made after the watch, then named in another folder", Note::Written, false,
       "Events/Dinner/a.md"},
      {"named in another folder before the watch", Note::Before, true, "Events/Dinner/a.md"},
      {"a note moved in after the watch, then named in another folder", Note::MovedIn, false,
       "Events/Dinner/a.md"},
      {"a note made in a folder made after the watch, then named in another folder", Note::InNewFolder, false,
       "Events/Dinner/a.md"},
  };
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/" + std::to_string(at++);
    const std::string events = folder + "/Events";
    const std::string note = events + "/Lunch/a.md";
    const std::string other = folder + "/" + c.other;
    const bool below = std::string(c.other).starts_with("Events/");
    if (c.made != Note::InNewFolder) fs::create_directories(events + "/Lunch");
    fs::create_directories(events + "/Dinner");
    fs::create_directories(folder + "/backup");
    if (c.made == Note::Before) write(note, "one");
    if (c.namedBeforeWatch) fs::create_hard_link(note, other);
    auto changes = std::make_shared<files::PathChangeLog>();
    auto watcher = PathWatcher::start(
        events, [this] { ++calls; }, 50ms, changes);
    changes->take();  // before the watch was armed
    if (c.made != Note::Before) {
      if (c.made == Note::InNewFolder) fs::create_directories(events + "/Lunch");
      if (c.made == Note::MovedIn) {
        write(folder + "/a.md", "one");
        fs::rename(folder + "/a.md", note);
      } else {
        write(note, "one");
      }
      ASSERT_TRUE(eventually([&] { return !changes->take().paths.empty(); }));
    }
    std::vector<std::string> named{note};
    if (below) named.insert(named.begin(), other);
    if (!c.namedBeforeWatch) {
      const int before = calls;
      fs::create_hard_link(note, other);
      if (below) {
        ASSERT_TRUE(changedSince(before));
      } else {
        EXPECT_TRUE(changes->take().paths.empty());
        changes->lookEverywhere();  // no take waits for it: one after it is through names the note
      }
      bool whole = true;
      EXPECT_TRUE(eventually([&] {
        const auto taken = changes->take();
        whole = whole && taken.whole();
        return std::find(taken.paths.begin(), taken.paths.end(), note) != taken.paths.end();
      }));
      EXPECT_TRUE(whole);
    }
    std::this_thread::sleep_for(100ms);
    changes->take();
    const int before = calls;
    std::ofstream(other, std::ios::trunc) << "two";  // in place: every name shows it
    ASSERT_TRUE(changedSince(before));
    const auto taken = changes->take();
    EXPECT_TRUE(taken.whole());
    EXPECT_EQ(taken.paths, named);
  }
}

// The look at every file for names made elsewhere is long below many folders or on a slow
// file system: no take waits for it, nor does the run that the watch wakes, as the events that
// come meanwhile are logged and told of between its steps. Here each watch it asks for, of a
// file it found with another name, is held up until the test lets it go: a note saved while the
// look is held at the first is told of before the look reaches the second, and named by a take
// while the look is held there, and that take is whole; what the look found is named once it is
// through.
TEST_F(PathWatcherTest, ATakeDoesNotWaitForALookAtEveryFile) {
  const std::string events = root + "/Events";
  fs::create_directories(events + "/Lunch");
  fs::create_directories(root + "/backup");
  for (const char* name : {"a.md", "c.md"}) write(events + "/Lunch/" + name, "one");
  std::promise<void> gates[2];
  const std::shared_future<void> open[2] = {gates[0].get_future().share(), gates[1].get_future().share()};
  std::atomic<int> held{0};
  std::atomic<int> callsAt[2] = {0, 0};  // as the look was held at each
  auto changes = std::make_shared<files::PathChangeLog>();
  auto watcher = PathWatcher::start(
      events, [this] { ++calls; }, 50ms, changes,
      [&](int inotify, const char* path, std::uint32_t mask) {
        if (std::string(path).ends_with(".md")) {
          const int at = held++;
          if (at < 2) {
            callsAt[at] = calls.load();
            open[at].wait_for(30s);
          }
        }
        return ::inotify_add_watch(inotify, path, mask);
      });
  changes->take();  // before the watch was armed
  for (const char* name : {"a.md", "c.md"})
    fs::create_hard_link(events + "/Lunch/" + name, root + "/backup/" + name);
  changes->lookEverywhere();
  ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
  const std::string saved = events + "/Lunch/b.md";
  write(saved, "x");
  std::this_thread::sleep_for(100ms);  // the watcher's latency since it last told of a change
  gates[0].set_value();
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  const auto taken = changes->take();
  EXPECT_GT(callsAt[1].load(), callsAt[0].load());
  gates[1].set_value();
  EXPECT_TRUE(taken.whole());
  EXPECT_EQ(taken.paths, std::vector<std::string>{saved});
  std::set<std::string> found;
  EXPECT_TRUE(eventually([&] {
    for (auto& path : changes->take().paths) found.insert(std::move(path));
    return found.size() == 2;
  }));
  EXPECT_EQ(found, (std::set<std::string>{events + "/Lunch/a.md", events + "/Lunch/c.md"}));
}

// A file whose own watch the system refuses (at the watch limit) is still told of through its
// folder; the log stays whole unless the file has another name, whose writes then go unseen.
TEST_F(PathWatcherTest, AFileThatCannotBeWatchedLeavesTheLogNotWholeOnlyWithAnotherName) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "with another name" : "with one name");
    const std::string folder = root + "/" + (named ? "named" : "single");
    const std::string events = folder + "/Events";
    fs::create_directories(events + "/Lunch");
    write(events + "/Lunch/a.md", "one");
    if (named) fs::create_hard_link(events + "/Lunch/a.md", folder + "/a.md");
    auto changes = std::make_shared<files::PathChangeLog>();
    auto watcher = PathWatcher::start(
        events, [this] { ++calls; }, 50ms, changes,
        [&](int inotify, const char* path, std::uint32_t mask) {
          if (std::string(path).ends_with(".md")) {
            errno = ENOSPC;
            return -1;
          }
          return ::inotify_add_watch(inotify, path, mask);
        });
    changes->take();  // before the watch was armed
    const int before = calls;
    write(events + "/Lunch/a.md", "two");
    ASSERT_TRUE(changedSince(before));
    const auto taken = changes->take();
    EXPECT_EQ(taken.whole(), !named);
    EXPECT_EQ(taken.paths, std::vector<std::string>{events + "/Lunch/a.md"});
  }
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

// A folder whose watch the system refuses (at the watch limit, or without permission) leaves
// the log not whole on every take while it stays unwatched; once the watch can be added, the
// next take sets it up again and the log names its changes.
TEST_F(PathWatcherTest, AFolderThatCannotBeWatchedLeavesTheLogNotWholeUntilItIs) {
  for (const int refusal : {ENOSPC, EACCES}) {
    SCOPED_TRACE(std::strerror(refusal));
    const std::string events = root + "/" + std::to_string(refusal) + "/Events";
    fs::create_directories(events + "/Lunch");
    fs::create_directories(events + "/Dinner");
    auto changeLog = std::make_shared<files::PathChangeLog>();
    std::atomic<bool> refuse{true};
    auto watcher = PathWatcher::start(
        events, [this] { ++calls; }, 50ms, changeLog,
        [&](int inotify, const char* path, std::uint32_t mask) {
          if (refuse && path == events + "/Dinner") {
            errno = refusal;
            return -1;
          }
          return ::inotify_add_watch(inotify, path, mask);
        });
    changeLog->take();  // before the watch was armed

    int before = calls;
    write(events + "/Lunch/a.md", "one");
    ASSERT_TRUE(changedSince(before));
    EXPECT_FALSE(changeLog->take().whole());
    EXPECT_FALSE(changeLog->take().whole());
    // What was refused, for a reader that logs where the watcher's host does not.
    const auto why = changeLog->shortfall();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->path, events + "/Dinner");
    EXPECT_EQ(why->error, refusal);

    refuse = false;
    expectWatchedFromThen(*changeLog, events + "/Dinner/b.md");
    EXPECT_FALSE(changeLog->shortfall());
  }
}

// A folder refused a watch is asked for again when a take finds the log not whole, the other
// watches kept in place: a change made below the path while the system is asked is named.
TEST_F(PathWatcherTest, AFolderAskedForAgainLeavesTheOtherWatchesInPlace) {
  const std::string events = root + "/Events";
  fs::create_directories(events + "/Dinner");
  std::atomic<bool> taking{false};
  std::atomic<bool> asked{false};
  std::atomic<bool> written{false};
  auto watcher = PathWatcher::start(
      events, [this] { ++calls; }, 50ms, log,
      [&](int inotify, const char* path, std::uint32_t mask) {
        const bool dinner = path == events + "/Dinner";
        if ((dinner || path == events) && taking && !asked.exchange(true)) {
          write(events + "/a.md", "saved while the watch is asked for");
          written = true;
        }
        if (dinner) {
          errno = ENOSPC;
          return -1;
        }
        return ::inotify_add_watch(inotify, path, mask);
      });
  taking = true;
  EXPECT_FALSE(log->take().whole());
  ASSERT_TRUE(eventually([&] { return written.load(); }));
  const auto taken = log->take();
  EXPECT_FALSE(taken.whole());
  EXPECT_EQ(taken.paths, std::vector<std::string>{events + "/a.md"});
}

// The watched path is a link that the user points at another folder: the log is not whole, and
// the folder it leads to now is watched from then on.
TEST_F(PathWatcherTest, ALinkAtTheWatchedPathPointedElsewhereIsWatchedAgain) {
  fs::create_directories(root + "/one/Lunch");
  fs::create_directories(root + "/two/Lunch");
  fs::create_directory_symlink(root + "/one", root + "/Events");
  auto watcher = watch(root + "/Events");
  log->take();

  // Pointed elsewhere as a user does it: a new link renamed over the old one.
  fs::create_directory_symlink(root + "/two", root + "/Events.new");
  fs::rename(root + "/Events.new", root + "/Events");
  EXPECT_FALSE(log->take().whole());
  expectWatchedFromThen(*log, root + "/Events/Lunch/a.md");
}

// A folder mounted on the watched path's folder after the watch began (a drive plugged in): the
// mount counts as a change, the log is not whole, and the mounted folder is watched from then
// on. Needs a mount namespace of its own.
TEST_F(PathWatcherTest, AFolderMountedAfterTheStartIsWatchedFromThen) {
  fs::create_directories(root + "/notes/Events/Lunch");
  fs::create_directories(root + "/drive/Events/Lunch");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  auto watcher = watch(root + "/notes/Events");
  log->take();

  ASSERT_EQ(::mount((root + "/drive").c_str(), (root + "/notes").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(changedSince(0));
  EXPECT_FALSE(log->take().whole());
  expectWatchedFromThen(*log, root + "/notes/Events/Lunch/a.md");
  EXPECT_EQ(::umount2((root + "/notes").c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace vostrelle::daemon

namespace vostrelle::daemon {
namespace {

// The inotify watches this process holds, as the kernel lists them for each inotify descriptor.
std::size_t watchesHeld() {
  std::size_t held = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++held;
  }
  return held;
}

// Folders are watched, and of the files only those with more than one name: a tree of many
// notes costs a watch per folder, not per note.
TEST_F(PathWatcherTest, WatchesFoldersAndOnlyFilesWithMoreThanOneName) {
  const std::string events = root + "/Events";
  for (int folder = 0; folder < 20; ++folder) {
    const std::string at = events + "/event " + std::to_string(folder);
    fs::create_directories(at);
    for (int note = 0; note < 25; ++note) write(at + "/n" + std::to_string(note) + ".md", "x");
  }
  fs::create_directories(root + "/backup");
  fs::create_hard_link(events + "/event 3/n1.md", root + "/backup/n1.md");
  const std::size_t before = watchesHeld();
  auto watcher = watch(events);
  EXPECT_EQ(watchesHeld() - before, 1u + 20u + 1u);  // "Events", its folders, the linked note
  log->take();

  // A note made later, and one given a second name below the path later.
  write(events + "/event 4/new.md", "x");
  fs::create_hard_link(events + "/event 5/n2.md", events + "/event 6/n2 copy.md");
  ASSERT_TRUE(eventually([&] { return watchesHeld() - before == 1u + 20u + 2u; }));
}

// A watcher holds at most its share of the user's watch limit; past it the rest is refused as
// at the system's limit: a warning names the limit, the log is not whole and tells the limit's
// figure and the share (before a folder refused for want of permission), and the watcher
// never asks again what it would be refused again as a change, so a job that takes the log
// does not wake itself one run after another.
TEST_F(PathWatcherTest, HoldsAtMostItsShareOfTheWatchLimit) {
  test::RecordedLog recorded;
  const std::string events = root + "/Events";
  for (int folder = 0; folder < 12; ++folder) fs::create_directories(events + "/e" + std::to_string(folder));
  const std::string limit = root + "/max_user_watches";
  write(limit, std::to_string(8 * PathWatcher::kWatchShare) + "\n");
  const std::size_t before = watchesHeld();
  // One folder not readable, met before or after the share is used up.
  std::atomic<bool> locked{true};
  auto watcher = PathWatcher::start(
      events, [this] { ++calls; }, 50ms, log,
      [&](int inotify, const char* path, std::uint32_t mask) {
        if (locked && path == events + "/e5") {
          errno = EACCES;
          return -1;
        }
        return ::inotify_add_watch(inotify, path, mask);
      },
      limit);
  EXPECT_EQ(watchesHeld() - before, 8u);
  const auto warnings = recorded.matching("fs.inotify.max_user_watches is 32");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARNING Daemon cannot watch " + events), std::string::npos) << warnings[0];
  EXPECT_FALSE(log->take().whole());
  EXPECT_FALSE(log->watchesAll());
  const auto why = log->shortfall();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->error, ENOSPC);
  EXPECT_TRUE(why->path.starts_with(events + "/e")) << why->path;
  EXPECT_EQ(why->watchLimit, 32u);
  EXPECT_EQ(why->share, 8u);

  // Every take asks again and is refused again: no change comes of it.
  for (int take = 0; take < 5; ++take) {
    EXPECT_FALSE(log->take().whole());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calls.load(), 0);

  // A limit raised: the next take's retry gets the rest, and the log is whole from then on.
  locked = false;
  write(limit, "100000\n");
  EXPECT_TRUE(eventually([&] {
    log->take();
    return log->watchesAll();
  }));
  EXPECT_EQ(watchesHeld() - before, 13u);
  EXPECT_FALSE(log->shortfall());
  expectWatchedFromThen(*log, events + "/e11/a.md");
}

// With no watch to be had at all, not even for the path, the watcher still starts: the log is
// never whole until the watch can be set up, which a take asks for.
TEST_F(PathWatcherTest, APathThatCannotBeWatchedAtAllIsNoFailure) {
  test::RecordedLog recorded;
  const std::string events = root + "/Events";
  fs::create_directories(events + "/Lunch");
  const std::string limit = root + "/max_user_watches";
  write(limit, "0\n");
  std::shared_ptr<PathWatcher> watcher;
  ASSERT_NO_THROW(watcher = PathWatcher::start(
                      events, [this] { ++calls; }, 50ms, log, nullptr, limit));
  EXPECT_FALSE(log->take().whole());
  EXPECT_EQ(recorded.matching("fs.inotify.max_user_watches").size(), 1u);
  EXPECT_EQ(log->shortfall(), (files::PathChangeLog::Shortfall{events, ENOSPC, 0, 0}));
  for (int take = 0; take < 3; ++take) {
    EXPECT_FALSE(log->take().whole());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calls.load(), 0);

  write(limit, "100000\n");
  log->take();
  ASSERT_TRUE(changedSince(0));  // set up at last: what changed meanwhile is not known
  expectWatchedFromThen(*log, events + "/Lunch/a.md");
}

}  // namespace
}  // namespace vostrelle::daemon
