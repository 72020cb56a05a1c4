#include "base/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "base/test_support.h"

namespace vostrelle {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Two ends of a fresh pipe, each owned by nobody yet.
std::pair<int, int> twoDescriptors() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(DescriptorTest, TheOwnerClosesItOnceAndAMoveHandsTheDutyOn) {
  const auto [a, b] = twoDescriptors();
  {
    Descriptor first(a);
    Descriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    EXPECT_TRUE(isOpen(a));
    // Taking another closes the one owned before.
    Descriptor third(b);
    second = std::move(third);
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(second.get(), b);
    EXPECT_TRUE(isOpen(b));
  }
  EXPECT_FALSE(isOpen(b));
}

TEST(DescriptorTest, ReleaseHandsItToTheCallerAndResetCloses) {
  const auto [a, b] = twoDescriptors();
  {
    Descriptor owner(a);
    EXPECT_EQ(owner.release(), a);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(isOpen(a));
  Descriptor owner(b);
  owner.reset(a);
  EXPECT_FALSE(isOpen(b));
  owner.reset();
  EXPECT_FALSE(isOpen(a));
  EXPECT_FALSE(owner);
}

// A failure read after its owner went still tells the call that failed; `close` tells a close
// that failed, and owns nothing after either way.
TEST(DescriptorTest, ClosingKeepsErrnoAndCloseTellsTheOutcome) {
  const auto [a, b] = twoDescriptors();
  {
    Descriptor owner(a);
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(isOpen(a));
  Descriptor owner(b);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(isOpen(b));
  EXPECT_TRUE(owner.close());  // nothing owned: nothing to fail
  Descriptor closedAlready(b);
  EXPECT_FALSE(closedAlready.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(closedAlready);
}

// The stream takes the folder's descriptor over and closes it once, with itself; a descriptor no
// stream can be made of is closed at once, `errno` telling why.
TEST(DirectoryStreamTest, OwnsTheFoldersDescriptorOrClosesItAtOnce) {
  test::ScratchDirectory scratch;
  std::ofstream(scratch / "note.md") << "Soup\n";
  const int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  {
    DirectoryStream moved;
    {
      DirectoryStream listing{Descriptor(folder)};
      ASSERT_TRUE(listing);
      EXPECT_EQ(listing.fd(), folder);
      moved = std::move(listing);
      EXPECT_FALSE(listing);
      EXPECT_EQ(listing.fd(), -1);
    }
    EXPECT_TRUE(isOpen(folder));
    std::set<std::string> names;
    while (const dirent* entry = moved.next()) names.insert(entry->d_name);
    EXPECT_EQ(errno, 0);  // the end, not a failure
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "note.md"}));
  }
  EXPECT_FALSE(isOpen(folder));

  const int file = ::open((scratch / "note.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  DirectoryStream none{Descriptor(file)};
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(none);
  EXPECT_FALSE(isOpen(file));
  EXPECT_EQ(none.next(), nullptr);
  DirectoryStream unopened{Descriptor()};
  EXPECT_FALSE(unopened);
}

}  // namespace
}  // namespace vostrelle
