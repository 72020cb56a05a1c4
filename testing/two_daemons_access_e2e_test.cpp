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
    EXPECT_EQ(a->sync(), "shared 1");
    EXPECT_EQ(b->sync(), "wrote 1");
    give(note, c.access);
    if (c.editedHereToo) writeFile(note, "Soup\nTea\n");
    writeFile(b->event() / name, "Bread\nSoup\n");
    EXPECT_EQ(b->sync(), "shared 1");
    EXPECT_EQ(a->sync(), c.editedHereToo ? "shared 1, merged 1" : "wrote 1");
    const std::string text = c.editedHereToo ? "Bread\nSoup\nTea\n" : "Bread\nSoup\n";
    EXPECT_EQ(readFile(note), text);
    EXPECT_EQ(accessOf(note), c.access);
    EXPECT_EQ(b->sync(), c.editedHereToo ? "wrote 1" : "nothing new");
    EXPECT_EQ(readFile(b->event() / name), text);
  }
}

}  // namespace
}  // namespace vostrelle::testing
