// A notes folder moved away, swapped, unmounted, named anew or reached through a link that is
// pointed anew: neither device removes a note it should keep.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// A's notes folder moved away (as a user may do, or a drive that is not mounted): A withdraws
// nothing and makes no new folder, B keeps every note and goes on editing, and once the folder
// is back both are in step with nothing lost.
TEST_F(TwoDaemons, ANotesFolderMovedAwayLosesNoNoteOnEitherSide) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 2");
  EXPECT_EQ(b->sync(), "wrote 2");

  const std::string folder = a->notesFolder(), moved = folder + ".moved";
  fs::rename(folder, moved);
  EXPECT_EQ(a->sync(), "the notes folder is missing or unreadable");
  EXPECT_EQ(b->sync(), "nothing new");
  writeFile(b->event() / "plan.md", "Noon\nBread\n");
  EXPECT_EQ(b->sync(), "shared 1");
  EXPECT_EQ(a->sync(), "the notes folder is missing or unreadable");
  EXPECT_EQ(b->sync(), "nothing new");
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\nBread\n"}};
  EXPECT_EQ(b->notes(), expected);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(a->process().standardOutput().find("Notes daemon: the notes folder " + folder + " is missing"),
            std::string::npos)
      << a->process().standardOutput();

  fs::rename(moved, folder);
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);
}

// A's "Events" folder gives way to another one that holds none of its event folders, as when
// the drive mounted on the notes folder goes and shows the folder beneath it: A stops with a
// warning naming that folder and withdraws nothing, B removes nothing and goes on editing, and
// once the folder is back both are in step with nothing lost. `away` takes the folder away and
// `back` brings it back; both run between syncs, A's daemon running throughout.
// The outcome is a fixed text; the WARNING names the folder.
constexpr const char* kWaitingForEvents = "waiting for the \"Events\" folder the notes were in step with";

void expectNothingRemovedWhileEventsIsAnother(Device& a, Device& b, const std::function<void()>& away,
                                              const std::function<void()>& back,
                                              const std::function<bool()>& settle, bool shareFirst = true) {
  if (shareFirst) {
    writeFile(a.event() / "agenda.md", "Soup\n");
    writeFile(a.event() / "plan.md", "Noon\n");
    EXPECT_EQ(a.sync(), "shared 2");
    EXPECT_EQ(b.sync(), "wrote 2");
  }

  away();
  EXPECT_EQ(a.sync(), kWaitingForEvents);
  EXPECT_EQ(b.sync(), "nothing new");
  writeFile(b.event() / "plan.md", "Noon\nBread\n");
  EXPECT_EQ(b.sync(), "shared 1");
  EXPECT_EQ(a.sync(), kWaitingForEvents);
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\nBread\n"}};
  EXPECT_EQ(b.notes(), expected);
  const std::string events = (fs::path(a.notesFolder()) / "Events").string();
  EXPECT_NE(a.process().standardOutput().find("WARNING [CalendarSharing] Notes daemon: the notes folder " +
                                              events + " is not the folder the notes were in step with"),
            std::string::npos)
      << a.process().standardOutput();

  back();
  ASSERT_TRUE(settle());
  EXPECT_EQ(a.notes(), expected);
  EXPECT_EQ(b.notes(), expected);
}

TEST_F(TwoDaemons, AnEventsFolderSwappedForAnEmptyOneRemovesNothing) {
  const fs::path events = fs::path(a->notesFolder()) / "Events", aside = events.string() + ".aside";
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b,
      [&] {
        fs::rename(events, aside);
        fs::create_directory(events);
      },
      [&] {
        fs::remove_all(events);
        fs::rename(aside, events);
      },
      [&] { return settle(); });
}

// The same with a real mount: A's notes live on a folder mounted on its notes folder, under
// which the folder itself holds an "Events" of its own (as a first run before the mount would
// have made). Needs a mount namespace of its own for A's daemon.
TEST_F(TwoDaemons, ANotesFolderUnmountedRemovesNothing) {
  a->stop();
  // Mounts made from here on are seen by this thread and the daemons it starts, nowhere else.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    a->start();
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string folder = a->notesFolder(), drive = folder + ".drive";
  fs::rename(folder, drive);
  fs::create_directories(fs::path(folder) / "Events");
  auto mount = [&] { ASSERT_EQ(::mount(drive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0); };
  mount();
  a->start();
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b, [&] { ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0); }, mount, [&] { return settle(); });
  a->stop();
  ::umount2(folder.c_str(), MNT_DETACH);
  a->start();
}

// The same at the first start of a daemon that remembers no "Events" folder (as after an update
// from a version that kept none), the drive away: an "Events" that holds none of the event
// folders is not taken for the one in step, and the one that holds them is once it is back.
TEST_F(TwoDaemons, ANotesFolderUnmountedAtAStartWithNothingRememberedRemovesNothing) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 2");
  EXPECT_EQ(b->sync(), "wrote 2");
  a->stop();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    a->start();
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string folder = a->notesFolder(), drive = folder + ".drive";
  fs::rename(folder, drive);
  fs::create_directories(fs::path(folder) / "Events");
  auto mount = [&] { ASSERT_EQ(::mount(drive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0); };
  bool started = false;
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b,
      [&] {
        ASSERT_TRUE(fs::remove(fs::path(a->stateDirectory()) / "events-in-step"));
        a->start();
        started = true;
      },
      mount, [&] { return settle(); }, false);
  if (!started) a->start();
  a->stop();
  ::umount2(folder.c_str(), MNT_DETACH);
  a->start();
}

// A daemon killed while it writes the "Events" folder it remembers leaves the write's temporary
// file in its state folder; the next start clears it away.
TEST_F(TwoDaemons, AKilledWriteOfTheRememberedEventsFolderLeavesNothingBehind) {
  a->kill();
  const fs::path leftover = fs::path(a->stateDirectory()) / ".events-in-step.tmp.Ab12Cd";
  writeFile(leftover, "1 2\n");
  a->start();
  a->sync();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(fs::path(a->stateDirectory()) / "events-in-step"));
}

// A's configuration names a notes folder anew, one that is not there yet (its parents neither),
// one that is there and empty, or one holding an empty "Events": at the next start A makes it,
// writes every note into it, and nothing is removed on B.
TEST_F(TwoDaemons, ANotesFolderNamedAnewIsFilledAndRemovesNothing) {
  writeFile(b->event() / "agenda.md", "Soup\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "wrote 2");
  const auto expected = b->notes();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"not there, nor its parents", [](const fs::path&) {}},
      {"empty", [](const fs::path& folder) { fs::create_directories(folder); }},
      {"with an empty Events", [](const fs::path& folder) { fs::create_directories(folder / "Events"); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::path(dir / ("elsewhere-" + std::to_string(index++))) / "deeper" / "Notes";
    c.make(folder);
    a->stop();
    a->pointNotesAt(folder.string());
    a->start();
    a->sync();  // the run at start may have written them already
    EXPECT_EQ(a->notes(), expected);
    EXPECT_EQ(b->sync(), "nothing new");
    EXPECT_EQ(b->notes(), expected);
  }
}

// A's notes folder is a link, then the folder is moved and the link pointed at it anew while
// A's daemon runs: the next run follows it, and notes removed on B are removed there.
TEST_F(TwoDaemons, ANotesFolderLinkPointedAnewIsFollowed) {
  const std::string link = a->notesFolder(), first = link + ".first", second = link + ".second";
  a->stop();
  fs::rename(link, first);
  fs::create_directory_symlink(first, link);
  a->start();
  writeFile(b->event() / "agenda.md", "Soup\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "wrote 2");

  fs::rename(first, second);
  fs::remove(link);
  fs::create_directory_symlink(second, link);
  fs::remove(b->event() / "agenda.md");
  fs::remove(b->event() / "plan.md");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "removed 2");
  EXPECT_TRUE(a->notes().empty());
  EXPECT_FALSE(fs::exists(fs::path(second) / "Events" / "Team lunch" / "agenda.md"));
}

// Both daemons of a user whose watch limit is small: each holds at most a quarter of it, which
// here is the "Events" folder alone, and warns once naming the limit and its figure; neither
// exits, and each finds its user's edit of a note in an event folder it could not watch at its
// check on the interval, with no run asked for.
TEST_F(TwoDaemons, TwoDaemonsWithinOneSmallWatchLimitBothSyncOnTheInterval) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  ASSERT_TRUE(settle());
  const fs::path limit = dir / "max_user_watches";
  writeFile(limit, "4\n");
  for (Device* device : {a.get(), b.get()}) {
    device->stop();
    device->giveArguments({"--watch-limit-file", limit.string()});
    device->start();
    EXPECT_EQ(device->sync(), "nothing new");
  }
  const auto watchesHeld = [](Device& device) {
    std::size_t held = 0;
    const fs::path fds = "/proc/" + std::to_string(device.process().pid()) + "/fdinfo";
    for (const auto& entry : fs::directory_iterator(fds)) {
      std::istringstream info(readFile(entry.path()));
      for (std::string line; std::getline(info, line);) held += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return held;
  };
  for (Device* device : {a.get(), b.get()}) EXPECT_EQ(watchesHeld(*device), 1u);
  const std::size_t before[] = {a->process().standardOutput().size(), b->process().standardOutput().size()};
  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  writeFile(b->event() / "plan.md", "Noon\nTable for two\n");
  // A check on the interval comes a minute after the start, and every minute after that: each
  // shares its user's edit with no run asked for. Taking the other's in needs no watch.
  for (Device* device : {a.get(), b.get()}) {
    const std::size_t from = before[device == a.get() ? 0 : 1];
    EXPECT_TRUE(eventually(
        [&] { return device->process().standardOutput().find("shared 1", from) != std::string::npos; },
        std::chrono::minutes(2)))
        << device->process().standardOutput().substr(from);
  }
  // The devices are run until they agree, as a run of either may come between.
  EXPECT_TRUE(settle());
  const std::map<std::string, std::string> both{{"agenda.md", "Soup\nBread\n"},
                                                {"plan.md", "Noon\nTable for two\n"}};
  EXPECT_EQ(a->notes(), both);
  EXPECT_EQ(b->notes(), both);
  // Each tells once, in its own output, the limit's figure and what it does instead.
  for (Device* device : {a.get(), b.get()}) {
    const std::string out = device->process().standardOutput();
    const std::string warning = "WARNING [CalendarSharing] Notes daemon: not every folder below " +
                                device->notesFolder() + "/Events can be watched: no inotify watch left for " +
                                device->event().string() +
                                " (fs.inotify.max_user_watches is 4, of which this daemon takes at most 1); "
                                "changes there are found by the full check every minute\n";
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find("not every folder below"), out.rfind("not every folder below")) << out;
  }
  EXPECT_FALSE(a->process().exited());
  EXPECT_FALSE(b->process().exited());
}

}  // namespace
}  // namespace vostrelle::testing
