// Who may read and write a note, and where its folder leads: a note keeps its mode and owner
// when a remote edit lands, a save in progress is kept in a note whose writers cannot be told by
// a lease, and an event folder linked out of the notes folder withdraws nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // A run of A's own (its schedule's, or one a change of its folder set off) must not take B's
    // edit in before the save begins: the save would then write the text it began from over A's
    // merged note, as an editor that never reloads it does. A is held still from B's run until
    // the save has begun, so that the first run of A to meet B's edit lands in the middle of it.
    a->process().signal(SIGSTOP);
    b->sync();
    c.save(note, [&] {
      a->process().signal(SIGCONT);
      a->sync();
    });
    a->process().signal(SIGCONT);
    ASSERT_TRUE(settle());
    EXPECT_EQ(a->notes().at(name), "Bread\nSoup\nCheese\n");
    EXPECT_EQ(b->notes().at(name), "Bread\nSoup\nCheese\n");
  }
}

// A program of another member of the group, running as that user, which A's daemon cannot look
// into; it saves the note when asked, at once or in two steps.
class Member {
 public:
  explicit Member(fs::path note) : note_(std::move(note)) {
    int toChild[2], toParent[2];
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    child_ = ::fork();
    Descriptor childReads(toChild[0]), parentWrites(toChild[1]);
    Descriptor parentReads(toParent[0]), childWrites(toParent[1]);
    if (child_ == 0) {
      parentWrites.reset();
      parentReads.reset();
      const gid_t groups[] = {kGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kOtherUser) != 0) ::_exit(126);
      // As a program this user started would be: its descriptors theirs alone to look into.
      ::prctl(PR_SET_DUMPABLE, 1);
      serve(childReads.get(), childWrites.get());
      ::_exit(0);
    }
    commands_ = std::move(parentWrites);
    replies_ = std::move(parentReads);
  }
  ~Member() {
    // Closing the commands ends the child's loop.
    commands_.reset();
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  // Saves `text` in one go.
  void save(const std::string& text) { ask("S" + text); }
  // Empties the note and holds it open for writing.
  void empty() { ask("T"); }
  // Writes `text` into the note held open, and closes it.
  void write(const std::string& text) { ask("W" + text); }

 private:
  void ask(const std::string& command) {
    ASSERT_EQ(::write(commands_.get(), command.data(), command.size()), static_cast<ssize_t>(command.size()));
    char reply = 0;
    ASSERT_EQ(::read(replies_.get(), &reply, 1), 1);
    ASSERT_EQ(reply, '+') << command.substr(0, 1);
  }
  void serve(int commands, int replies) {
    Descriptor held;
    char buffer[4096];
    for (ssize_t got; (got = ::read(commands, buffer, sizeof buffer)) > 0;) {
      bool ok = true;
      if (buffer[0] != 'W') held.reset(::open(note_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (buffer[0] != 'T') {
        ok = held && ::write(held.get(), buffer + 1, static_cast<std::size_t>(got - 1)) == got - 1;
        ok = held.close() && ok;
      }
      const char reply = ok && (buffer[0] != 'T' || held) ? '+' : '-';
      if (::write(replies, &reply, 1) != 1) return;
    }
  }

  fs::path note_;
  pid_t child_ = -1;
  Descriptor commands_, replies_;
};

// A note of a folder shared with a group, and A's daemon a member of that group who can neither
// lease another member's notes nor look into their programs: while a program of the other member
// runs, their edit reaches B and B's lands on A, the note theirs still; a save of theirs that
// empties the note and writes it more than a second later, with A's run in between, is left
// alone until it ends, and what it wrote is merged with B's edit on both devices.
TEST_F(TwoDaemons, AGroupNoteSyncsWhileAnotherMembersProgramsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another member of a group";
  const fs::path note = a->event() / "agenda.md";
  writeFile(note, "Soup\n");
  ASSERT_TRUE(settle());
  const Access theirs{0664, kOtherUser, kGroup};
  // The other member reaches the shared folder.
  for (const fs::path& above : {fs::path(dir.path()), fs::path(a->notesFolder()), a->event().parent_path()})
    fs::permissions(above, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  give(a->event(), {0775, kOtherUser, kGroup});
  give(note, theirs);
  a->stop();
  a->start([] {
    const gid_t groups[] = {kGroup};
    if (::setgroups(1, groups) != 0 ||
        !test::dropCapabilities({CAP_LEASE, CAP_SYS_PTRACE, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}))
      ::_exit(125);
  });
  // A's first look at the folder, before the member's program starts.
  EXPECT_EQ(a->sync(), "nothing new");
  Member member(note);

  member.save("Soup\nTea\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(b->notes().at("agenda.md"), "Soup\nTea\n");
  writeFile(b->event() / "agenda.md", "Bread\nSoup\nTea\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(readFile(note), "Bread\nSoup\nTea\n");
  EXPECT_EQ(accessOf(note), theirs);

  writeFile(b->event() / "agenda.md", "Jam\nBread\nSoup\nTea\n");
  b->sync();
  member.empty();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  a->runOnce();
  EXPECT_EQ(readFile(note), "");
  member.write("Bread\nSoup\nTea\nCheese\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes().at("agenda.md"), "Jam\nBread\nSoup\nTea\nCheese\n");
  EXPECT_EQ(b->notes().at("agenda.md"), "Jam\nBread\nSoup\nTea\nCheese\n");
  EXPECT_EQ(accessOf(note), theirs);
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
