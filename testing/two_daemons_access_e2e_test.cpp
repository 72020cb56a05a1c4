// Who may read and write a note, and where its folder leads: a note keeps its mode and owner
// when a remote edit lands, a save in progress is kept in a note whose writers cannot be told by
// a lease, and an event folder linked out of the notes folder withdraws nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// Another user and group of this machine, as a note shared with a group would have.
constexpr uid_t kOtherUser = 4321;
constexpr gid_t kGroup = 4322;

struct Access {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Access&, const Access&) = default;
};

std::ostream& operator<<(std::ostream& out, const Access& access) {
  return out << std::oct << access.mode << std::dec << " " << access.uid << ":" << access.gid;
}

Access accessOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

void give(const fs::path& path, const Access& access) {
  ASSERT_EQ(::chown(path.c_str(), access.uid, access.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), access.mode), 0);
}

// A's user made a note private, or shares it with a group; B's edit lands on A, written over
// the note alone or merged with an edit of A's: the note is as private, or as shared, as
// before, with its owner and group.
TEST_F(TwoDaemons, ANoteKeepsItsModeAndOwnerWhenARemoteEditLands) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give notes to other owners";
  struct Case {
    const char* what;
    Access access;
    bool editedHereToo;
  } cases[] = {
      {"private", {0600, 0, 0}, false},
      {"private, merged", {0600, 0, 0}, true},
      {"read by its group only", {0640, 0, kGroup}, false},
      {"a group's to write", {0664, kOtherUser, kGroup}, false},
      {"a group's to write, merged", {0664, kOtherUser, kGroup}, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "note" + std::to_string(index++) + ".md";
    const fs::path note = a->event() / name;
    writeFile(note, "Soup\n");
    ASSERT_TRUE(settle());
    give(note, c.access);
    if (c.editedHereToo) writeFile(note, "Soup\nTea\n");
    writeFile(b->event() / name, "Bread\nSoup\n");
    b->sync();
    // Whichever device merges, A's note ends up written over by its daemon. Runs that a change
    // sets off may come between, so the devices are run until they agree.
    ASSERT_TRUE(settle());
    const std::string text = c.editedHereToo ? "Bread\nSoup\nTea\n" : "Bread\nSoup\n";
    EXPECT_EQ(readFile(note), text);
    EXPECT_EQ(readFile(b->event() / name), text);
    EXPECT_EQ(accessOf(note), c.access);
  }
}

// A save that empties the note first and writes it a moment later, while A's run lands in
// between with B's edit to take in: the typed line reaches both devices, merged with B's. So
// for a note of A's own user, which a lease tells is open for writing, and for a note of
// another owner in a folder shared with a group, where A's daemon can have no lease and looks
// for writers otherwise.
TEST_F(TwoDaemons, ASaveInProgressIsKeptWhoeverOwnsTheNote) {
  struct Case {
    const char* what;
    bool anotherOwner;
    // Saves "Soup\nCheese\n" over "Soup\n", running `run` in the middle of it.
    std::function<void(const fs::path& note, const std::function<void()>& run)> save;
  };
  const auto oneDescriptor = [](const fs::path& note, const std::function<void()>& run) {
    const Descriptor fd(::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    run();
    const std::string text = "Soup\nCheese\n";
    EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto truncatedThenWritten = [](const fs::path& note, const std::function<void()>& run) {
    Descriptor(::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)).reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread running(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Descriptor fd(::open(note.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    const std::string text = "Soup\nCheese\n";
    EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fd.reset();
    running.join();
  };
  const Case cases[] = {
      {"its own user's, through one descriptor", false, oneDescriptor},
      {"another owner's, through one descriptor", true, oneDescriptor},
      {"another owner's, truncated then written", true, truncatedThenWritten},
  };
  bool leaseTaken = false;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherOwner && !leaseTaken) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give notes to other owners";
      // Root may take a lease on any file; without that right it meets what a member of a group
      // meets on a note of another member.
      a->stop();
      a->start([] {
        if (!test::dropCapabilities({CAP_LEASE})) ::_exit(125);
      });
      leaseTaken = true;
    }
    const std::string name = "agenda" + std::to_string(index++) + ".md";
    const fs::path note = a->event() / name;
    writeFile(note, "Soup\n");
    ASSERT_TRUE(settle());
    if (c.anotherOwner) {
      give(a->event(), {0775, kOtherUser, kGroup});
      give(note, {0664, kOtherUser, kGroup});
    }
    writeFile(b->event() / name, "Bread\nSoup\n");
    b->sync();
    c.save(note, [&] { a->sync(); });
    ASSERT_TRUE(settle());
    EXPECT_EQ(a->notes().at(name), "Bread\nSoup\nCheese\n");
    EXPECT_EQ(b->notes().at(name), "Bread\nSoup\nCheese\n");
  }
}

// A's user moves the event's folder out of the notes folder and links it back in its place: A
// cannot follow the link there, so it withdraws none of the notes it cannot see and writes none
// of B's new ones through the link; once the folder is back, both devices are in step with
// everything. Linked from elsewhere inside the notes folder, the folder holds: B's new note lands
// through the link.
void linkTheEventFolder(Device& a, Device& b, const fs::path& moved, bool outside,
                        const std::function<bool()>& settle) {
  writeFile(a.event() / "agenda.md", "Soup\n");
  writeFile(a.event() / "plan.md", "Noon\n");
  EXPECT_EQ(a.sync(), "shared 2");
  EXPECT_EQ(b.sync(), "wrote 2");
  fs::create_directories(moved.parent_path());
  fs::rename(a.event(), moved);
  fs::create_directory_symlink(moved, a.event());

  // Outside, the notes A cannot see are left alone, and so is B's new one, which A cannot write.
  const auto leftAlone = [](const std::string& outcome) { return outcome.starts_with("could not write "); };
  const std::string first = a.sync();
  EXPECT_TRUE(outside ? leftAlone(first) : first == "nothing new") << first;
  EXPECT_EQ(b.sync(), "nothing new");
  writeFile(b.event() / "new.md", "Bread\n");
  EXPECT_EQ(b.sync(), "shared 1");
  const std::string second = a.sync();
  EXPECT_TRUE(outside ? leftAlone(second) : second == "wrote 1") << second;
  EXPECT_EQ(b.sync(), "nothing new");
  const std::map<std::string, std::string> all{
      {"agenda.md", "Soup\n"}, {"new.md", "Bread\n"}, {"plan.md", "Noon\n"}};
  EXPECT_EQ(b.notes(), all);
  std::map<std::string, std::string> there;
  for (const auto& entry : fs::directory_iterator(moved)) {
    if (entry.path().extension() == ".md") there[entry.path().filename().string()] = readFile(entry.path());
  }
  if (outside) {
    EXPECT_EQ(there, (std::map<std::string, std::string>{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\n"}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(a.event().parent_path()), fs::directory_iterator()), 1);
    fs::remove(a.event());
    fs::rename(moved, a.event());
  } else {
    EXPECT_EQ(there, all);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(a.notes(), all);
  EXPECT_EQ(b.notes(), all);
}

TEST_F(TwoDaemons, AnEventFolderLinkedToOutsideWithdrawsNothing) {
  linkTheEventFolder(*a, *b, fs::path(dir / "outside") / "Team lunch", true, [&] { return settle(); });
}

TEST_F(TwoDaemons, AnEventFolderLinkedFromInsideTheNotesFolderHolds) {
  linkTheEventFolder(*a, *b, fs::path(a->notesFolder()) / "Kept" / "Team lunch", false,
                     [&] { return settle(); });
}

}  // namespace
}  // namespace vostrelle::testing
