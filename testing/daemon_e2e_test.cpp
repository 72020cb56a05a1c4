// End-to-end tests of the daemon host through real processes: vostrelle-notes-sync itself
// and vostrelle-test-daemon, which carries jobs and extra commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/descriptor.h"
#include "base/test_support.h"
#include "daemon/control_records.h"
#include "daemon/control_server.h"
#include "daemon_process.h"

namespace vostrelle::testing {
namespace {

using namespace std::chrono_literals;
using daemon::ControlResponse;
using daemon::DaemonStatus;
using nlohmann::json;

// The paths of the two programs under test come from build definitions.
const std::string kNotesSync = NOTES_SYNC_PROGRAM;
const std::string kTestDaemon = TEST_DAEMON_PROGRAM;

// Uses lstat, so a link reports its own mode. A missing path gives 0, which fails the mode and
// S_ISSOCK checks instead of throwing.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own scratch directory. state and socket are built from dir in declaration
// order, so dir has to stay declared first.
class DaemonE2eTest : public ::testing::Test {
 protected:
  // vostrelle-notes-sync looks for its key in the session's keyring: never the user's own here.
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vostrelle-test/bus", 1);
  }

  ScratchDirectory dir;
  std::string state = dir / "state";
  std::string socket = dir / "c.sock";

  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> extra = {},
                                      std::function<void()> beforeExec = {}) {
    // Every start passes --state and --socket first, then the test's extra arguments.
    std::vector<std::string> args{"--state", state, "--socket", socket};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(program, args, dir.path(), std::move(beforeExec));
    // Waits for either a listening socket or an exit, so a daemon that dies at startup is returned
    // at once for the test to inspect.
    EXPECT_TRUE(eventually([&] { return socketAccepts(socket) || child->exited(); }));
    return child;
  }

  // Where the scratch tree holds a folder the daemon may not read: as root, who reads any
  // directory, the daemon runs as another user, to whom the scratch tree is given, from a copy
  // in it (the build tree may sit in a directory that user cannot enter). Otherwise the test
  // daemon as it is, as this user.
  void runUnprivileged(std::string& program, std::function<void()>& asOtherUser) {
    program = kTestDaemon;
    asOtherUser = nullptr;
    // Callers who are not root get the test daemon unchanged and no hook.
    if (::getuid() != 0) return;
    program = dir / "test-daemon";
    std::filesystem::copy_file(kTestDaemon, program);
    // An ASSERT here only leaves this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(test::giveToNobody(dir.path()));
    asOtherUser = test::becomeNobody;
  }

  static DaemonStatus statusOf(ControlClient& client) {
    auto response = ControlResponse::fromJson(json::parse(client.request(R"({"op":"status"})")));
    EXPECT_TRUE(response.ok);
    // A response without a status records the failure through the EXPECT above and yields an empty
    // DaemonStatus.
    return response.status.value_or(DaemonStatus{});
  }

  // The first job, which for the test daemon is "work" and for notes-sync is "sync"; at() throws
  // if the status lists no jobs.
  static daemon::JobStatus workOf(ControlClient& client) { return statusOf(client).jobs.at(0); }

  // One line per job run naming the reason it ran, for example "Start" or "Schedule".
  std::vector<std::string> runsLog() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(state + "/runs.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static void stopWith(ChildProcess& child, int signalNumber) {
    child.signal(signalNumber);
    EXPECT_EQ(child.waitExit(), 0);
  }
};

TEST_F(DaemonE2eTest, BadCommandLinesEndWithStatus64) {
  // The name fills the path to exactly 104 bytes: the directory, one slash, then 104 − size − 1
  // copies of 's'.
  const std::string longSocket = dir.path() + "/" + std::string(104 - dir.path().size() - 1, 's');
  // "é" is two bytes: the limit counts bytes, not characters.
  const std::string wideSocket = dir.path() + "/\xC3\xA9" + std::string(104 - dir.path().size() - 3, 's');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "missing --state <path>"},
      {{"--socket", socket}, "missing --state <path>"},
      {{"--socket", socket, "--state"}, "missing --state <path>"},
      {{"--state", state}, "missing --socket <path>"},
      {{"--state", state, "--socket"}, "missing --socket <path>"},
      {{"--state", state, "--socket", longSocket},
       "control socket path is 104 bytes, over the 103 a Unix socket allows: " + longSocket},
      {{"--socket", wideSocket, "--state", state},
       "control socket path is 104 bytes, over the 103 a Unix socket allows: " + wideSocket},
  };
  // Every bad command line must end with status 64 and exactly one message line, before anything
  // is created on disk.
  for (const auto& c : cases) {
    const auto outcome = runToEnd(kNotesSync, c.args, dir.path());
    EXPECT_EQ(outcome.status, 64);
    EXPECT_EQ(outcome.standardError, "vostrelle-notes-sync: " + c.message + "\n");
    EXPECT_FALSE(exists(state));
  }
  // A program on the host that has not checked its arguments itself gets the host's report.
  const auto outcome = runToEnd(kTestDaemon, {"--state", state}, dir.path());
  EXPECT_EQ(outcome.status, 64);
  EXPECT_EQ(outcome.standardError, "test.vostrelle.daemon: missing --socket <path>\n");
}

TEST_F(DaemonE2eTest, SingleInstanceOnItsStateDirectory) {
  state = dir / "a//b/";  // doubled and trailing slashes make the same directories
  auto first = start(kNotesSync);
  const std::string lockPath = dir / "a/b/daemon.lock";
  // Both directories the daemon created get 0700, and the lock file and socket get 0600.
  EXPECT_EQ(modeOf(dir / "a") & 07777, 0700u);
  EXPECT_EQ(modeOf(dir / "a/b") & 07777, 0700u);
  EXPECT_EQ(modeOf(lockPath) & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
  EXPECT_EQ(modeOf(socket) & 07777, 0600u);
  // The lock file holds the owner's pid followed by a newline.
  const std::string pidLine = std::to_string(first->pid()) + "\n";
  EXPECT_EQ(readFile(lockPath), pidLine);

  {
    ControlClient client(socket);
    const std::string reply = client.request(R"({"op":"status"})");
    const auto expected =
        R"({"ok":true,"status":{"id":"app.vostrelle.notes-sync","displayName":"Vostrelle Notes Sync","pid":)" +
        std::to_string(first->pid()) + R"(,"startedAtMillis":)";
    // Only the prefix is compared, because startedAtMillis changes from run to run.
    EXPECT_EQ(reply.substr(0, expected.size()), expected);
    EXPECT_NE(reply.find(R"(,"paused":false,"jobs":[{"name":"sync",)"), std::string::npos) << reply;
    EXPECT_EQ(client.request(R"({"op":"run","job":"other"})"),
              R"({"ok":false,"error":"no job named other"})");
  }

  // A second instance on the same state directory, even with another socket, exits 0 as "already
  // running" and leaves the lock's pid alone.
  const auto second = runToEnd(kNotesSync, {"--socket", dir / "other.sock", "--state", state}, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.standardError, "app.vostrelle.notes-sync: already running\n");
  EXPECT_EQ(readFile(lockPath), pidLine);
  EXPECT_FALSE(first->exited());
  ControlClient stillThere(socket);
  EXPECT_EQ(statusOf(stillThere).pid, first->pid());

  stopWith(*first, SIGTERM);
  EXPECT_FALSE(exists(socket));
  EXPECT_EQ(readFile(lockPath), pidLine);  // kept after the stop
  const Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
  // The lock can be taken without blocking, so the stopped daemon no longer holds it.
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);  // and free
}

TEST_F(DaemonE2eTest, ExistingStateDirectoryAndStaleLockAndSocket) {
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ::chmod(state.c_str(), 0755);
  // The stale pid must be replaced by the new daemon's pid, as checked below.
  writeText(state + "/daemon.lock", "123456789012\n");
  {
    // A socket file left by a daemon that died.
    const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    // Binding creates the socket file. The descriptor closes at the end of this scope, so the file
    // is left with nobody listening.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  }
  auto daemon = start(kNotesSync);
  EXPECT_EQ(modeOf(state) & 07777, 0755u);
  EXPECT_EQ(readFile(state + "/daemon.lock"), std::to_string(daemon->pid()) + "\n");
  EXPECT_EQ(modeOf(socket) & 07777, 0600u);
  stopWith(*daemon, SIGINT);
}

TEST_F(DaemonE2eTest, ASecondDaemonOnTheSameSocketPathIsRefusedAndLeavesTheFirstAlone) {
  auto first = start(kTestDaemon);
  // A different state directory but the same socket: the listener found there is reported with
  // status 70.
  const auto second = runToEnd(kTestDaemon, {"--state", dir / "other-state", "--socket", socket}, dir.path());
  EXPECT_EQ(second.status, 70);
  EXPECT_EQ(second.standardError, "test.vostrelle.daemon: another daemon is listening on " + socket + "\n");
  ControlClient client(socket);
  EXPECT_EQ(statusOf(client).pid, first->pid());
  stopWith(*first, SIGTERM);
  EXPECT_FALSE(exists(socket));
}

TEST_F(DaemonE2eTest, SignalsAndStopRequestEndWithStatus0) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    auto daemon = start(kNotesSync);
    stopWith(*daemon, signalNumber);
    EXPECT_FALSE(exists(socket));
  }
  auto daemon = start(kNotesSync);
  {
    ControlClient client(socket);
    // The stop request is sent without reading any reply; the daemon must still exit 0 and remove
    // its socket.
    client.send(R"({"op":"stop"})"
                "\n");
    EXPECT_EQ(daemon->waitExit(), 0);
  }
  EXPECT_FALSE(exists(socket));
  EXPECT_EQ(daemon->standardError(), "");
}

TEST_F(DaemonE2eTest, SocketPathOf103BytesWorks) {
  // 103 bytes, one below the limit refused in BadCommandLinesEndWithStatus64.
  socket = dir.path() + "/" + std::string(103 - dir.path().size() - 1, 's');
  ASSERT_EQ(socket.size(), 103u);
  auto daemon = start(kNotesSync);
  EXPECT_TRUE(socketAccepts(socket));
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, PreparationFailuresEndWithStatus73) {
  writeText(dir / "file", "x");
  // A state path under a regular file fails with ENOTDIR (20) and status 73.
  auto outcome = runToEnd(kNotesSync, {"--state", dir / "file/sub", "--socket", socket}, dir.path());
  EXPECT_EQ(outcome.status, 73);
  EXPECT_EQ(outcome.standardError,
            "app.vostrelle.notes-sync: cannot create " + dir / "file/sub" + ": Not a directory (errno 20)\n");

  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // A directory in place of the lock file fails with EISDIR (21), still before any socket is
  // bound.
  ASSERT_EQ(::mkdir((state + "/daemon.lock").c_str(), 0700), 0);
  outcome = runToEnd(kNotesSync, {"--state", state, "--socket", socket}, dir.path());
  EXPECT_EQ(outcome.status, 73);
  EXPECT_EQ(outcome.standardError,
            "app.vostrelle.notes-sync: cannot open " + state + "/daemon.lock: Is a directory (errno 21)\n");
  EXPECT_FALSE(exists(socket));
}

TEST_F(DaemonE2eTest, LockPathThatIsALinkOrASpecialFileIsRefused) {
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::string lockPath = state + "/daemon.lock";
  const std::string target = dir / "precious";
  writeText(target, "precious");
  struct Case {
    std::function<void()> place;
    std::string reason;
  };
  // Both a link to an existing file and a dangling link are refused with ELOOP (40). A FIFO is
  // refused as not a regular file.
  const std::vector<Case> cases = {
      {[&] { std::filesystem::create_symlink(target, lockPath); },
       "Too many levels of symbolic links (errno 40)"},
      {[&] { std::filesystem::create_symlink(dir / "absent", lockPath); },
       "Too many levels of symbolic links (errno 40)"},
      {[&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(lockPath);
    c.place();
    const auto outcome = runToEnd(kTestDaemon, {"--state", state, "--socket", socket}, dir.path());
    EXPECT_EQ(outcome.status, 73);
    EXPECT_EQ(outcome.standardError,
              "test.vostrelle.daemon: cannot open " + lockPath + ": " + c.reason + "\n");
    EXPECT_FALSE(exists(socket));
  }
  // The link targets are left untouched: the precious file keeps its text and the dangling target
  // is never created.
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_FALSE(exists(dir / "absent"));
}

TEST_F(DaemonE2eTest, StandardDescriptorsClosedAtStartAreOpenedOnDevNull) {
  auto daemon = start(kTestDaemon, {}, [] {
    // Closes descriptors 0 to 2 in the child before the exec.
    for (int fd = 0; fd <= 2; ++fd) Descriptor(fd).reset();
  });
  ASSERT_FALSE(daemon->exited());
  const std::string pid = std::to_string(daemon->pid());
  // Each standard descriptor of the running daemon must link to /dev/null.
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_EQ(readFile(state + "/daemon.lock"), pid + "\n");
  stopWith(*daemon, SIGTERM);

  // With standard error closed, the report of a failure must not land in the lock file.
  ChildProcess failing(kTestDaemon, {"--state", state, "--socket", dir / "nowhere/c.sock"}, dir.path(),
                       [] { Descriptor(2).reset(); });
  // The daemon fails to bind, with status 70; the lock file must still hold only the pid line.
  EXPECT_EQ(failing.waitExit(), 70);
  EXPECT_EQ(readFile(state + "/daemon.lock"), std::to_string(failing.pid()) + "\n");
}

TEST_F(DaemonE2eTest, SocketThatCannotBeBoundEndsWithStatus70) {
  const std::string missing = dir / "nowhere/c.sock";
  // The lock is taken before the bind, so it exists even though binding failed.
  auto outcome = runToEnd(kNotesSync, {"--state", state, "--socket", missing}, dir.path());
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(outcome.standardError,
            "app.vostrelle.notes-sync: bind " + missing + ": No such file or directory (errno 2)\n");
  EXPECT_TRUE(exists(state + "/daemon.lock"));

  // Only a stale socket is cleared from the path; any other file stays.
  writeText(socket, "precious");
  outcome = runToEnd(kNotesSync, {"--state", state, "--socket", socket}, dir.path());
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(outcome.standardError,
            "app.vostrelle.notes-sync: bind " + socket + ": Address already in use (errno 98)\n");
  EXPECT_EQ(readFile(socket), "precious");
}

TEST_F(DaemonE2eTest, PeerOfAnotherUserIsRefusedWithoutAByte) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto daemon = start(kNotesSync);
  // Open the way for the other user, so that only the daemon's own check stands.
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  // The child connects as nobody and reports through its exit status: 3 if it could not connect, 4
  // if it read a byte, and 0 if the daemon closed without writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test::becomeNobody();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const char request[] = "{\"op\":\"status\"}\n";
    [[maybe_unused]] auto sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);  // the daemon closes without writing
    ::_exit(n <= 0 ? 0 : 4);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  ControlClient own(socket);
  // The daemon still serves its own user after refusing the other one.
  EXPECT_EQ(statusOf(own).jobs.at(0).name, "sync");
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, ControlProtocol) {
  auto daemon = start(kTestDaemon);
  ControlClient client(socket);
  const auto status = statusOf(client);
  EXPECT_EQ(status.id, "test.vostrelle.daemon");
  EXPECT_EQ(status.displayName, "Test Daemon");
  ASSERT_EQ(status.jobs.size(), 2u);
  EXPECT_EQ(status.jobs[0].name, "work");
  EXPECT_EQ(status.jobs[1].name, "other");

  struct Case {
    std::string request;
    std::string response;
  };
  // A few less obvious points among these cases: unknown fields are ignored, a trailing carriage
  // return is accepted, op names are case-sensitive, and "silent" answers ok without a payload.
  const std::vector<Case> cases = {
      {R"({"op":"run"})", R"({"ok":false,"error":"run needs a job"})"},
      {R"({"op":"run","job":null})", R"({"ok":false,"error":"run needs a job"})"},
      {R"({"op":"run","job":"nope"})", R"({"ok":false,"error":"no job named nope"})"},
      {R"({"op":"run","job":""})", R"({"ok":false,"error":"no job named "})"},
      {R"({"op":"run","job":"other","extra":[1]})", R"({"ok":true})"},
      {R"({"op":"run","job":"other"})"
       "\r",
       R"({"ok":true})"},
      {R"({"op":"Status"})", R"({"ok":false,"error":"unknown op Status"})"},
      {R"({"op":"echo","payload":"hi"})", R"({"ok":true,"payload":"hi"})"},
      {R"({"op":"silent","payload":"hi"})", R"({"ok":true})"},
      {R"({"op":"boom"})", R"({"ok":false,"error":"boom failed"})"},
      {"", R"({"ok":false,"error":"malformed request"})"},
      {"not json", R"({"ok":false,"error":"malformed request"})"},
      {"[]", R"({"ok":false,"error":"malformed request"})"},
      {R"({"op":5})", R"({"ok":false,"error":"malformed request"})"},
      {R"({"op":null})", R"({"ok":false,"error":"malformed request"})"},
      {R"({"job":"work"})", R"({"ok":false,"error":"malformed request"})"},
      {R"({"op":"run","job":7})", R"({"ok":false,"error":"malformed request"})"},
      // Malformed UTF-8 becomes U+FFFD: inside a string it changes the text, elsewhere the
      // request is malformed.
      {"{\"op\":\"\xFF\"}", "{\"ok\":false,\"error\":\"unknown op \xEF\xBF\xBD\"}"},
      {"{\"op\":\"status\"\xFF}", R"({"ok":false,"error":"malformed request"})"},
      // A NUL byte does not end the request early: the whole line is malformed.
      {std::string("{\"op\":\"pause\"}\0 garbage", 23), R"({"ok":false,"error":"malformed request"})"},
      {std::string("{\"op\":\"echo\",\"payload\":\"a\"}\0", 28),
       R"({"ok":false,"error":"malformed request"})"},
  };
  // All cases share one connection, so no malformed request may end it.
  for (const auto& c : cases) EXPECT_EQ(client.request(c.request), c.response) << c.request;
  EXPECT_FALSE(statusOf(client).paused);

  // Pausing twice is accepted and still reports paused.
  for (int i = 0; i < 2; ++i) {
    auto paused = ControlResponse::fromJson(json::parse(client.request(R"({"op":"pause"})")));
    EXPECT_TRUE(paused.ok);
    EXPECT_TRUE(paused.status->paused);
  }
  auto resumed = ControlResponse::fromJson(json::parse(client.request(R"({"op":"resume"})")));
  EXPECT_FALSE(resumed.status->paused);

  // Several requests in one write are answered in order, each on its own line.
  client.send(R"({"op":"echo","payload":"1"})"
              "\n"
              R"({"op":"nope"})"
              "\n"
              R"({"op":"echo","payload":"3"})"
              "\n");
  EXPECT_EQ(client.readLine(), R"({"ok":true,"payload":"1"})");
  EXPECT_EQ(client.readLine(), R"({"ok":false,"error":"unknown op nope"})");
  EXPECT_EQ(client.readLine(), R"({"ok":true,"payload":"3"})");

  // A half line left at the end of a connection is dropped without harm.
  {
    ControlClient other(socket);
    other.send(R"({"op":"st)");
  }
  EXPECT_EQ(client.request(R"({"op":"echo","payload":"still"})"), R"({"ok":true,"payload":"still"})");
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, LineLimitOf64KiB) {
  auto daemon = start(kTestDaemon);
  const std::string head = R"({"op":"echo","payload":")";
  const std::string tail = R"("})";
  // The head is 24 bytes and the tail 2, so the payload is 65510 bytes and the line exactly 65536.
  const std::string fits = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  ControlClient client(socket);
  const auto reply = client.request(fits);
  // The reply is the 24-byte empty-payload answer plus the 65510-byte payload, 65534 bytes in all.
  EXPECT_EQ(reply.size(), std::strlen(R"({"ok":true,"payload":""})") + 65536 - head.size() - tail.size());

  ControlClient tooLong(socket);
  // 65537 bytes with no newline go past the limit; the daemon closes without any reply.
  tooLong.send(std::string(65537, ' '));
  std::string received;
  EXPECT_TRUE(tooLong.waitClosed(30s, &received));
  EXPECT_EQ(received, "");
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, SilentConnectionsEndAfterTheIdleTimeout) {
  // Connections are closed after 200 ms without a request.
  auto daemon = start(kTestDaemon, {"--idle-timeout-ms", "200"});
  ControlClient silent(socket);
  std::string received;
  EXPECT_TRUE(silent.waitClosed(30s, &received));
  EXPECT_EQ(received, "");

  // The idle timer applies again after a request has been answered.
  ControlClient between(socket);
  EXPECT_EQ(between.request(R"({"op":"echo","payload":"a"})"), R"({"ok":true,"payload":"a"})");
  EXPECT_TRUE(between.waitClosed(30s, &received));
  EXPECT_EQ(received, "");
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, JobRunsAtStartOnIntervalOnRequestAndReportsFailures) {
  // The first tick comes late enough that it cannot replace the start's wake-up before the
  // slot has taken it, even on a loaded machine.
  auto daemon = start(kTestDaemon, {"--at-start", "--every-ms", "100", "--initial-ms", "1000"});
  ControlClient client(socket);
  // Waits for at least three runs: the start, then ones on the interval or later.
  ASSERT_TRUE(eventually([&] { return workOf(client).runs >= 3; }));
  auto log = runsLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Start");
  EXPECT_EQ(log[1], "Schedule");
  const auto work = workOf(client);
  EXPECT_TRUE(work.nextRunAtMillis.has_value());
  EXPECT_TRUE(work.lastStartedAtMillis.has_value());
  EXPECT_EQ(statusOf(client).jobs[1].nextRunAtMillis, std::nullopt);  // "other" has no interval

  // The test daemon's job fails with this file's text while the file exists.
  writeText(state + "/fail", "disk full");
  ASSERT_TRUE(eventually([&] { return workOf(client).failures >= 1; }));
  EXPECT_EQ(workOf(client).lastError, "StateError: disk full");
  std::filesystem::remove(state + "/fail");
  const auto failures = workOf(client).failures;
  // A successful run clears lastError; the failure count never goes back down.
  ASSERT_TRUE(eventually([&] { return !workOf(client).lastError.has_value(); }));
  EXPECT_GE(workOf(client).failures, failures);

  // A requested run is logged as "Requested".
  EXPECT_EQ(client.request(R"({"op":"run","job":"work"})"), R"({"ok":true})");
  ASSERT_TRUE(eventually([&] {
    const auto lines = runsLog();
    return std::find(lines.begin(), lines.end(), "Requested") != lines.end();
  }));
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, JobRunsAfterSettledChangesBelowAPathThatAppearsLater) {
  const std::string events = dir / "notes/Events";
  // The watched path does not exist yet; changes count after 200 quiet milliseconds.
  auto daemon = start(kTestDaemon, {"--watch", events, "--quiet-ms", "200"});
  ControlClient client(socket);
  // Starting the watch alone causes no run.
  EXPECT_EQ(workOf(client).runs, 0);

  std::filesystem::create_directories(events);
  writeText(events + "/first.md", "hello");
  ASSERT_TRUE(eventually([&] { return workOf(client).runs >= 1; }));
  EXPECT_EQ(runsLog().at(0), "PathChanged");

  // A directory made after the watch started is watched too.
  ASSERT_TRUE(eventually([&] { return !workOf(client).running; }));
  const int before = workOf(client).runs;
  std::filesystem::create_directories(events + "/event-1");
  ASSERT_TRUE(eventually([&] { return workOf(client).runs > before && !workOf(client).running; }));
  const int afterDirectory = workOf(client).runs;
  writeText(events + "/event-1/note.md", "text");
  ASSERT_TRUE(eventually([&] { return workOf(client).runs > afterDirectory; }));
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, WatchedFolderBehindASymlinkWithAnUnreadableDirectoryBelowIt) {
  const std::string real = dir / "vault/Events";
  std::filesystem::create_directories(real + "/open");
  std::filesystem::create_directories(real + "/locked");
  const std::string events = dir / "Events";
  // The daemon is given the link, and its warning names the locked folder by the link's path.
  std::filesystem::create_directory_symlink(real, events);
  std::function<void()> asOtherUser;
  std::string program;
  ASSERT_NO_FATAL_FAILURE(runUnprivileged(program, asOtherUser));
  // Done after runUnprivileged hands the tree over, so the locked folder stays unreadable to the
  // daemon.
  ASSERT_EQ(::chmod((real + "/locked").c_str(), 0), 0);
  const std::string log = dir / "daemon.log";
  auto daemon = start(program, {"--watch", events, "--quiet-ms", "100", "--log", log}, asOtherUser);
  ASSERT_FALSE(daemon->exited()) << daemon->standardError();
  EXPECT_NE(
      readFile(log).find(" WARNING Daemon: cannot watch " + events + "/locked: Permission denied (errno 13)"),
      std::string::npos)
      << readFile(log);

  writeText(real + "/open/note.md", "hello");
  ASSERT_TRUE(eventually([&] { return !runsLog().empty(); }));
  EXPECT_EQ(runsLog().at(0), "PathChanged");
  stopWith(*daemon, SIGTERM);
}

// The inotify watches the process `pid` holds, as the kernel lists them.
std::size_t watchesOf(int pid) {
  // Counts the "inotify wd:" lines across all of the process's descriptors, one per watch.
  std::size_t held = 0;
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
    std::istringstream info(readFile(entry.path()));
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++held;
  }
  return held;
}

// Watches come out of the user's one budget: a daemon over many notes holds one per folder,
// and at most a quarter of the limit; past that it warns, naming the limit, and runs on.
TEST_F(DaemonE2eTest, AWatchHoldsAWatchPerFolderAndAtMostAQuarterOfTheLimit) {
  const std::string events = dir / "notes/Events";
  // 100 folders of 100 notes each.
  for (int folder = 0; folder < 100; ++folder) {
    const std::string at = events + "/event " + std::to_string(folder);
    std::filesystem::create_directories(at);
    for (int note = 0; note < 100; ++note) writeText(at + "/note " + std::to_string(note) + ".md", "text");
  }
  struct Case {
    const char* name;
    std::optional<int> limit;  // none: the system's own
    std::size_t watches;
    bool warned;
  };
  // Without a limit: the Events folder plus its 100 subfolders makes 101 watches. A limit of 160
  // allows a quarter, 40. A limit of 3 allows 0, not even the folder itself.
  const Case cases[] = {
      {"10,000 notes in 100 folders", std::nullopt, 101, false},
      {"a limit whose quarter is 40 watches", 160, 40, true},
      {"a limit too small for the folder itself", 3, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir / "daemon.log";
    std::filesystem::remove(log);
    std::filesystem::remove(state + "/runs.log");
    std::vector<std::string> args{"--watch", events, "--quiet-ms", "0", "--at-start", "--log", log};
    if (c.limit) {
      // The daemon reads this file in place of the system's limit.
      writeText(dir / "max_user_watches", std::to_string(*c.limit) + "\n");
      args.insert(args.end(), {"--watch-limit-file", dir / "max_user_watches"});
    }
    auto daemon = start(kTestDaemon, args);
    ASSERT_FALSE(daemon->exited()) << daemon->standardError();
    ControlClient client(socket);
    ASSERT_TRUE(eventually([&] { return workOf(client).runs >= 1; }));
    EXPECT_EQ(watchesOf(daemon->pid()), c.watches);
    EXPECT_EQ(readFile(log).find(" WARNING Daemon: cannot watch ") != std::string::npos &&
                  readFile(log).find("fs.inotify.max_user_watches") != std::string::npos,
              c.warned)
        << readFile(log);
    // Syncing goes on: a run asked for comes.
    EXPECT_EQ(client.request(R"({"op":"run","job":"work"})"), R"({"ok":true})");
    // A second run shows the daemon keeps working after a watch shortfall.
    ASSERT_TRUE(eventually([&] { return workOf(client).runs >= 2 && !workOf(client).running; }));
    stopWith(*daemon, SIGTERM);
  }
}

// A job that takes the change log of a watch short of a folder has the watcher ask for that
// folder again at each take; being refused again is no change, so the job does not wake
// itself one run after another.
TEST_F(DaemonE2eTest, AJobThatTakesTheLogOfAWatchShortOfAFolderDoesNotWakeItself) {
  const std::string events = dir / "Events";
  std::filesystem::create_directories(events + "/open");
  std::filesystem::create_directories(events + "/locked");
  std::function<void()> asOtherUser;
  std::string program;
  ASSERT_NO_FATAL_FAILURE(runUnprivileged(program, asOtherUser));
  // The chmod comes after the tree has been handed to the other user, so the daemon is short of
  // that folder.
  ASSERT_EQ(::chmod((events + "/locked").c_str(), 0), 0);
  // Runs come at start and every 700 ms; the watcher hears each take's ask long before the
  // next run.
  auto daemon = start(
      program, {"--watch", events, "--quiet-ms", "0", "--at-start", "--every-ms", "700", "--take-changes"},
      asOtherUser);
  ASSERT_FALSE(daemon->exited()) << daemon->standardError();
  // With --quiet-ms 0, a run woken by its own take would appear in the log as a change run.
  ASSERT_TRUE(eventually([&] { return runsLog().size() >= 5; }));
  const auto runs = runsLog();
  // Every run is either the start or the schedule, and each one notes the watch as not whole.
  EXPECT_EQ(runs.at(0), "Start not whole");
  for (std::size_t run = 1; run < runs.size(); ++run) EXPECT_EQ(runs[run], "Schedule not whole") << run;
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, BurstOfRunRequestsDuringARunGivesOneMoreRunAndPauseHoldsRuns) {
  auto daemon = start(kTestDaemon, {"--run-ms", "500"});
  ControlClient client(socket);
  EXPECT_EQ(client.request(R"({"op":"run","job":"work"})"), R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return workOf(client).running; }));
  // Fifty requests during a 500 ms run fold into a single further run, for two runs in all.
  for (int i = 0; i < 50; ++i) client.request(R"({"op":"run","job":"work"})");
  ASSERT_TRUE(eventually([&] {
    const auto w = workOf(client);
    return w.runs == 2 && !w.running;
  }));

  client.request(R"({"op":"pause"})");
  // Three requests while paused give one run after the resume, for three in all.
  for (int i = 0; i < 3; ++i) client.request(R"({"op":"run","job":"work"})");
  // Held: nothing starts while paused (checked again after the resume's run below).
  EXPECT_FALSE(workOf(client).running);
  client.request(R"({"op":"resume"})");
  ASSERT_TRUE(eventually([&] {
    const auto w = workOf(client);
    return w.runs == 3 && !w.running;
  }));
  EXPECT_EQ(runsLog().size(), 3u);
  stopWith(*daemon, SIGTERM);
  // Stopping adds no run.
  EXPECT_EQ(runsLog().size(), 3u);
}

TEST_F(DaemonE2eTest, ClientsThatNeverReadTheirAnswersAreDroppedAfterTheIdleTimeout) {
  const std::string log = dir / "daemon.log";
  auto daemon = start(kTestDaemon, {"--idle-timeout-ms", "300", "--log", log});
  ControlClient stuck(socket);
  // Few request bytes for many answer bytes: the answers fill the socket's buffers.
  std::string requests;
  // 4000 requests of 16 bytes each, about 64,000 bytes, ask for answers many times larger. The
  // client never reads them.
  for (int i = 0; i < 4000; ++i)
    requests += R"({"op":"status"})"
                "\n";
  stuck.send(requests);
  EXPECT_TRUE(eventually(
      [&] {
        return readFile(log).find("control connection ended: timed out writing the control socket") !=
               std::string::npos;
      },
      10s));
  // Dropping the stuck client leaves the daemon serving others.
  ControlClient other(socket);
  EXPECT_EQ(statusOf(other).pid, daemon->pid());
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, ConnectionsPastTheCapAreClosedAtOnceAndEachCostsOneDescriptor) {
  const std::string log = dir / "daemon.log";
  auto daemon = start(kTestDaemon, {"--log", log}, [] {
    // Sets the descriptor limit in the child before the exec.
    const struct rlimit limit { 64, 64 };
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  // The same function the daemon uses to size its cap, which must leave at least 16 descriptors
  // for other use.
  const int cap = daemon::ControlServer::connectionCapFor(64);
  ASSERT_LE(cap, 64 - 16);
  const std::string fdDirectory = "/proc/" + std::to_string(daemon->pid()) + "/fd";
  // The daemon's descriptors whose link text starts with `kind`.
  const auto descriptors = [&](const std::string& kind) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fdDirectory)) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().rfind(kind, 0) == 0) ++count;
    }
    return count;
  };
  // The connections that found the daemon started are gone, so only the listener is left.
  ASSERT_TRUE(eventually([&] { return descriptors("socket:") == 1; }));
  // The number of eventfd descriptors before any connection, as a baseline.
  const int eventFds = descriptors("anon_inode:[eventfd]");

  std::vector<std::unique_ptr<ControlClient>> served;
  int closed = 0;
  // Eight connections past the cap: each is either answered or closed.
  for (int i = 0; i < cap + 8; ++i) {
    auto client = std::make_unique<ControlClient>(socket);
    client->send(R"({"op":"status"})"
                 "\n");
    if (client->readLine()) {
      served.push_back(std::move(client));
    } else {
      // Closed, not left waiting: the end of the connection is there to read at once.
      EXPECT_TRUE(client->waitClosed(1s)) << "connection " << i << " neither answered nor closed";
      ++closed;
    }
  }
  EXPECT_EQ(static_cast<int>(served.size()), cap);
  EXPECT_EQ(closed, 8);
  // Each connection costs its socket and nothing more.
  EXPECT_EQ(descriptors("socket:"), 1 + cap);
  EXPECT_EQ(descriptors("anon_inode:[eventfd]"), eventFds);
  const std::string capLine = "WARNING Daemon: control connections capped at " + std::to_string(cap) + ";";
  const std::string logged = readFile(log);
  EXPECT_NE(logged.find(capLine), std::string::npos) << logged;
  // The warning appears once: its first and last positions in the log are the same.
  EXPECT_EQ(logged.find(capLine), logged.rfind(capLine));

  // Once a connection ends there is room for the next.
  served.pop_back();
  EXPECT_TRUE(eventually([&] {
    ControlClient next(socket);
    next.send(R"({"op":"status"})"
              "\n");
    return next.readLine(10s).has_value();
  }));
  stopWith(*daemon, SIGTERM);
}

// The daemon's mapped memory in kB, which holds the stack of every thread not yet reaped.
long virtualMemoryOf(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

TEST_F(DaemonE2eTest, ThreadsOfFinishedConnectionsAreReapedWhenTheyEnd) {
  // Per-thread malloc arenas stay mapped after their threads end and would hide the stacks.
  auto daemon = start(kTestDaemon, {}, [] { ::setenv("MALLOC_ARENA_MAX", "1", 1); });
  const auto memory = [&] { return virtualMemoryOf(daemon->pid()); };
  const long before = memory();
  long during = 0;
  {
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<ControlClient>(socket));
      // Each connection is answered, so it has a live thread on the daemon's side.
      EXPECT_EQ(clients.back()->request(R"({"op":"echo","payload":"x"})"), R"({"ok":true,"payload":"x"})");
    }
    during = memory();
  }
  // No further client connects: the threads must go as their connections end. The C
  // library may keep a few stacks for reuse, never most of them.
  EXPECT_TRUE(eventually([&] { return memory() - before < (during - before) / 2; }, 10s))
      << "before " << before << " kB, with 40 connections " << during << " kB, after " << memory() << " kB";
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, EveryDescriptorOfTheDaemonIsCloseOnExec) {
  std::filesystem::create_directories(dir / "watched");
  auto daemon = start(kTestDaemon, {"--watch", dir / "watched", "--every-ms", "3600000"});
  ControlClient client(socket);
  EXPECT_EQ(client.request(R"({"op":"echo","payload":"x"})"), R"({"ok":true,"payload":"x"})");
  const std::string fdinfo = "/proc/" + std::to_string(daemon->pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
    const int fd = std::stoi(entry.path().filename().string());
    // Standard descriptors are skipped.
    if (fd <= 2) continue;
    const std::string text = readFile(entry.path().string());
    // A descriptor the daemon closed since the listing (a short-lived one of a worker) has
    // nothing left to check.
    if (text.empty()) continue;
    std::istringstream info(text);
    std::string key;
    std::string flags;
    // Skips key and value pairs up to the flags line; the flags are written in octal.
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd;
    ++checked;
  }
  // The lock, the listening socket, this connection, the signal and inotify descriptors
  // and the cancel descriptors.
  EXPECT_GE(checked, 6);
  stopWith(*daemon, SIGTERM);
}

TEST_F(DaemonE2eTest, StopDuringAJobThatIgnoresItsStopStillEndsCleanly) {
  // The job starts at once, runs for 600 s and ignores its stop request.
  auto daemon = start(kTestDaemon, {"--at-start", "--run-ms", "600000", "--ignore-stop"});
  {
    ControlClient client(socket);
    ASSERT_TRUE(eventually([&] { return workOf(client).running; }));
  }
  // The stop must still end with status 0, remove the socket and write nothing to standard error.
  stopWith(*daemon, SIGTERM);
  EXPECT_FALSE(exists(socket));
  EXPECT_EQ(daemon->standardError(), "");
}

}  // namespace
}  // namespace vostrelle::testing
