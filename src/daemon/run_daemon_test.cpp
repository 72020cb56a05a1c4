/*
 * Tests the daemon's argument parsing and two runs of runDaemon: one that starts, answers a stop
 * request over its control socket and returns 0, and one whose socket cannot be bound and returns
 * 70. Log output is checked through the recorded diagnostics.
 */
#include "daemon/run_daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/test_support.h"
#include "daemon/control_server.h"
#include "daemon/line_io.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/test_support.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;
using diagnostics::LogLevel;

TEST(DaemonArgumentsTest, Parse) {
  using Args = std::vector<std::string>;
  // Unknown arguments are skipped and the first --state wins, so "/e" is ignored.
  EXPECT_EQ(DaemonArguments::parse({"x", "--socket", "/s", "--state", "/d", "--state", "/e"}),
            (DaemonPaths{"/d", "/s", ""}));
  // Values are taken by position: an empty state path is accepted, and "--socket" takes the next
  // word "--state" as its value.
  EXPECT_EQ(DaemonArguments::parse({"--state", "", "--socket", "--state"}), (DaemonPaths{"", "--state", ""}));
  EXPECT_EQ(DaemonArguments::parse({"--watch-limit-file", "/w", "--state", "/d", "--socket", "/s"}),
            (DaemonPaths{"/d", "/s", "/w"}));
  // 103 bytes is the longest socket path accepted; the 104-byte case below is rejected.
  EXPECT_EQ(DaemonArguments::parse({"--state", "d", "--socket", std::string(103, 's')}).socketPath.size(),
            103u);
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "missing --state <path>"},
      {{"--state"}, "missing --state <path>"},
      {{"--state", "d", "--socket"}, "missing --socket <path>"},
      {{"--state", "d", "--socket", "s", "--watch-limit-file"}, "missing --watch-limit-file <path>"},
      {{"--state", "d", "--socket", std::string(104, 's')},
       "control socket path is 104 bytes, over the 103 a Unix socket allows: " + std::string(104, 's')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { DaemonArguments::parse(c.args); }), c.message);
  }
}

class RunDaemonTest : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  const std::string dir = scratch.path();
  test::RecordedLog log;
};

TEST_F(RunDaemonTest, LogsItsLifecycleAndStopsOnRequest) {
  const DaemonSpec daemonSpec("test.host", "Host", {}, {});
  const std::string socket = dir + "/c.sock";
  // runDaemon blocks until a stop, so it runs on another thread while this one acts as the client.
  auto status = std::async(std::launch::async, [&] {
    return runDaemon(daemonSpec, {"--state", dir + "/state", "--socket", socket});
  });
  Descriptor fd;
  // The socket exists only after server->start, so connecting is retried until it succeeds.
  ASSERT_TRUE(test::eventually([&] {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    return ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }));
  // Sends the control request whose handler completes the stop reason with "stop request".
  writeAll(fd.get(), "{\"op\":\"stop\"}\n");
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  fd.reset();
  const auto debug = log.messages(LogLevel::DEBUG);
  // The first three debug lines follow the order of the started, listening and stopping events.
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ(debug[0], "test.host started with 0 job(s)");
  EXPECT_EQ(debug[1], "test.host listening on " + socket + ", pid " + std::to_string(::getpid()));
  EXPECT_EQ(debug[2], "test.host stopping: stop request");
  EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
}

TEST_F(RunDaemonTest, AFailureAfterTheRuntimeIsBuiltIsReportedAndGives70) {
  const DaemonSpec daemonSpec("test.host", "Host", {}, {});
  // The parent directory "missing" does not exist, so bind fails inside ControlServer, after the
  // runtime is built.
  const std::string socket = dir + "/missing/c.sock";
  ::testing::internal::CaptureStderr();
  const int status = runDaemon(daemonSpec, {"--state", dir + "/state", "--socket", socket});
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 70);
  EXPECT_EQ(stderrText, "test.host: bind " + socket + ": No such file or directory (errno 2)\n");
  const auto events = log.events();
  ASSERT_FALSE(events.empty());
  // The failure is the last event logged, at ERROR, with the exception attached.
  const auto& error = events.back();
  EXPECT_EQ(error.level, LogLevel::ERROR);
  EXPECT_EQ(error.message, "test.host failed");
  EXPECT_EQ(error.filterTag, std::nullopt);
  EXPECT_TRUE(error.throwable);
}

}  // namespace
}  // namespace vostrelle::daemon
