#include "base/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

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

}  // namespace
}  // namespace vostrelle
