#include "daemon/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;

class Fixture {
 public:
  TaskScope scope;
  std::shared_ptr<DaemonRuntime> runtime;
  std::shared_ptr<ControlHandler> handler;
  int stops = 0;

  explicit Fixture(std::map<std::string, DaemonCommand> commands = {}) {
    auto daemonSpec = std::make_shared<const DaemonSpec>(
        "test.control", "Control", std::vector<std::shared_ptr<DaemonJob>>{}, std::move(commands));
    runtime = std::make_shared<DaemonRuntime>(
        daemonSpec, scope, [] { return 0; }, PathWatchFactory{});
    handler = std::make_shared<ControlHandler>(runtime, [this] { ++stops; });
  }
};

TEST(ControlHandlerTest, ExtraCommandFailuresAnswerTheirMessageOrTypeName) {
  Fixture f({{"msg", [](const auto&) -> std::optional<std::string> { throw StateError("vault is locked"); }},
             {"nomsg", [](const auto&) -> std::optional<std::string> { throw StateError(""); }},
             {"odd", [](const auto&) -> std::optional<std::string> { throw 7; }},
             {"echo", [](const auto& p) { return p; }}});
  EXPECT_EQ(f.handler->handleLine(R"({"op":"msg"})"), R"({"ok":false,"error":"vault is locked"})");
  EXPECT_EQ(f.handler->handleLine(R"({"op":"nomsg"})"), R"({"ok":false,"error":"StateError"})");
  EXPECT_EQ(f.handler->handleLine(R"({"op":"odd"})"), R"({"ok":false})");
  EXPECT_EQ(f.handler->handleLine(R"({"op":"echo","job":"ignored"})"), R"({"ok":true})");
  EXPECT_EQ(f.handler->handleLine(R"({"op":"stop"})"), R"({"ok":true})");
  EXPECT_EQ(f.stops, 1);
}

TEST(ControlServerTest, AcceptFailingForWantOfDescriptorsBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own for its checks";
#endif
  // In a child process, because it exhausts the process's descriptors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Fixture f;
    const std::string path = "/tmp/vde-accept-" + std::to_string(::getpid()) + ".sock";
    ControlServer server(path, f.handler, ControlServerOptions{.idleTimeout = 30s, .acceptBackoff = 100ms});
    server.start();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // From here on no descriptor can be made, so every accept fails with EMFILE.
    const int lowest = ::dup(0);
    ::close(lowest);
    struct rlimit limit {
      static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)
    };
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    std::this_thread::sleep_for(1s);
    const auto backoffs = server.acceptBackoffs();
    server.stop();
    // With a 100 ms pause about ten failures fit in a second; a spinning loop makes thousands.
    ::_exit(backoffs >= 1 && backoffs <= 30 ? 0 : 3);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST(ControlServerTest, SocketPathOver103BytesIsRefusedAndNothingIsLeft) {
  Fixture f;
  const std::string path = "/tmp/" + std::string(99, 'p');
  ControlServer server(path, f.handler);
  EXPECT_EQ(test::errorMessageOf<StateError>([&] { server.start(); }), "socket path too long: " + path);
  server.stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vostrelle::daemon
