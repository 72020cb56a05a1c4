#include "daemon/daemon_tags.h"

#include <gtest/gtest.h>

namespace vostrelle::daemon {
namespace {

TEST(DaemonTagsTest, DaemonEntry) {
  const diagnostics::LogTag& tag = DaemonTags::Daemon;
  EXPECT_EQ(tag.tag(), "Daemon");
  EXPECT_EQ(DaemonTags::Daemon.name(), "Daemon");
  EXPECT_EQ(DaemonTags::Daemon.ordinal(), 0);
}

}  // namespace
}  // namespace vostrelle::daemon
