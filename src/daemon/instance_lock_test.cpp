#include "daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_support.h"

namespace vostrelle::daemon {
namespace {

namespace fs = std::filesystem;

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  test::ScratchDirectory dir;
  std::string lockPath = dir / "daemon.lock";

  std::string content() const {
    std::ifstream in(lockPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SingleInstanceLockTest, HeldLockRefusesASecondHolderUntilReleased) {
  const std::string pidLine = std::to_string(::getpid()) + "\n";
  auto first = SingleInstanceLock::acquire(dir.path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(content(), pidLine);
  EXPECT_EQ(fs::status(lockPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // flock conflicts between two open descriptions even within one process.
  EXPECT_EQ(SingleInstanceLock::acquire(dir.path()), nullptr);
  EXPECT_EQ(content(), pidLine);
  first->release();
  first->release();  // a second release does nothing

  std::ofstream(lockPath) << "123456789012\n";  // a longer id left by an instance that died
  EXPECT_NE(SingleInstanceLock::acquire(dir.path()), nullptr);
  EXPECT_EQ(content(), pidLine);
}

}  // namespace
}  // namespace vostrelle::daemon
