/*
 * Exercises the control handler's answers and the control server's socket handling. A Fixture
 * builds a runtime with no jobs plus any extra commands, and a handler whose stop callback counts
 * its calls. The server tests check three things: accept failures back off instead of spinning, an
 * idle accept loop never wakes yet still answers, and a too-long socket path is refused without
 * leaving a file. The descriptor test runs in a forked child, because it lowers the process's own
 * descriptor limit. The idle test reads Linux's /proc to find and count the server's threads'
 * wake-ups.
 */
#include "daemon/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/test_support.h"

// clang tells of AddressSanitizer through __has_feature, g++ through __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSTRELLE_CLANG_ASAN 1
#endif
#endif

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;

// Holds the scope before the runtime, and the runtime before the handler, because each later
// member is built from the earlier ones.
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
    // The handler's stop callback only counts, so a test can check that "stop" reached it without
    // ending anything.
    handler = std::make_shared<ControlHandler>(runtime, [this] { ++stops; });
  }
};

// A throwing command is answered with its message. An empty message falls back to the type name,
// and a thrown non-exception gives an answer with no error field. A command's returned text is not
// echoed back: "echo" returns its parameters, yet its answer is a bare {"ok":true}.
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
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTRELLE_CLANG_ASAN)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own for its checks";
#endif
  // In a child process, because it exhausts the process's descriptors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Fixture f;
    // Each child gets a socket path made unique by its own pid, so parallel runs do not collide.
    const std::string path = "/tmp/vde-accept-" + std::to_string(::getpid()) + ".sock";
    ControlServer server(path, f.handler, ControlServerOptions{.idleTimeout = 30s, .acceptBackoff = 100ms});
    server.start();
    // The client socket is made before the limit drops, so it still has a descriptor to connect
    // with.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // From here on no descriptor can be made, so every accept fails with EMFILE.
    const int lowest = Descriptor(::dup(0)).get();
    struct rlimit limit {
      static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)
    };
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered; the hard limit read back by getrlimit is kept.
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // The connect still succeeds because the kernel queues it in the listen backlog. The server's
    // accept then fails on that queued connection over and over. Exit code 2 marks a failed
    // connect.
    if (::connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    std::this_thread::sleep_for(1s);
    const auto backoffs = server.acceptBackoffs();
    server.stop();
    // With a 100 ms pause about ten failures fit in a second; a spinning loop makes thousands.
    ::_exit(backoffs >= 1 && backoffs <= 30 ? 0 : 3);
  }
  int raw = 0;
  // The parent only judges the child's exit status; a crash or a signal fails WIFEXITED.
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

// The threads of this process, by id.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// How often the threads went to sleep after running: every wake-up of a thread ends in one.
long wakeUps(const std::set<std::string>& ids) {
  long total = 0;
  for (const auto& id : ids) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The accept loop waits for a connection or its stop and nothing else: an idle server never
// wakes, it still answers, and a stop ends it at once.
TEST(ControlServerTest, AnIdleServerSleepsUntilAConnectionOrItsStop) {
  Fixture f;
  const std::string path = "/tmp/vde-idle-" + std::to_string(::getpid()) + ".sock";
  // Taking the thread set before and after start() isolates the threads the server made, for
  // example its accept thread.
  const auto before = threadIds();
  ControlServer server(path, f.handler);
  server.start();
  std::set<std::string> started;
  for (const auto& id : threadIds()) {
    if (!before.contains(id)) started.insert(id);
  }
  ASSERT_FALSE(started.empty());
  std::this_thread::sleep_for(100ms);  // lets the loop reach its wait
  const long settled = wakeUps(started);
  std::this_thread::sleep_for(1s);
  // The count is compared after a one-second sleep; a loop that polled on a timeout would raise
  // it.
  EXPECT_EQ(wakeUps(started), settled);

  Descriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  const std::string request = "{\"op\":\"pause\"}\n";
  ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[64] = {};
  ASSERT_GT(::read(client.get(), answer, sizeof answer - 1), 0);
  EXPECT_TRUE(std::string(answer).starts_with("{\"ok\":true")) << answer;
  client.reset();

  // stop() runs on another thread so that a hang shows up as a 10 s timeout instead of a stuck
  // test. Afterwards the socket file must be gone.
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(ControlServerTest, SocketPathOver103BytesIsRefusedAndNothingIsLeft) {
  Fixture f;
  // "/tmp/" plus 99 bytes makes a 104-byte path, one past the 103 the test name allows.
  const std::string path = "/tmp/" + std::string(99, 'p');
  ControlServer server(path, f.handler);
  EXPECT_EQ(test::errorMessageOf<StateError>([&] { server.start(); }), "socket path too long: " + path);
  // stop() after a failed start must not throw, and no file may be left at the path.
  server.stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vostrelle::daemon
