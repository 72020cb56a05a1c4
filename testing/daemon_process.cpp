/*
 * Runs a program as a forked child with its standard output and error sent to per-child files,
 * reaps it and reports its exit status, and talks to a daemon over a Unix stream socket.
 * ChildProcess forks in its constructor and stores the first status waitpid reports in status_.
 * Its destructor kills and reaps a child that is still running. ControlClient holds one connected
 * descriptor and buffer_, which keeps bytes that were read but not yet returned; readLine and
 * waitClosed share it. request is send followed by readLine.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vostrelle::testing {

using namespace std::chrono;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& logDirectory, std::function<void()> beforeExec) {
  // The counter is shared by every ChildProcess in the test process, so the first child logs to
  // child1.out and child1.err, the second to child2.*, and no two children overwrite each other.
  static int counter = 0;
  const std::string stem = logDirectory + "/child" + std::to_string(++counter);
  stdoutPath_ = stem + ".out";
  stderrPath_ = stem + ".err";
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // argv points into `all`, and both are built before fork, so the child only reads them.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the three standard descriptors pass to the daemon, so that what it holds is its own.
    ::close_range(3, ~0U, 0);
    // The test runner may have blocked signals; the daemon must start from the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // beforeExec runs after descriptors 3 and up are closed and the mask is cleared, so
    // descriptors it opens reach the program; if execv fails the child ends with 127.
    if (beforeExec) beforeExec();
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!exited()) {
    ::kill(pid_, SIGKILL);
    waitExit();
  }
}

bool ChildProcess::exited() {
  if (status_) return true;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    // A normal exit gives the exit code; death by a signal gives 128 plus its number, so SIGKILL
    // (9) gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
  return false;
}

std::optional<int> ChildProcess::waitExit(milliseconds deadline) {
  eventually([this] { return exited(); }, deadline);
  return status_;
}

void ChildProcess::signal(int number) {
  // Once a pid is reaped, another process may reuse it, so only a child not yet seen ending is
  // signalled.
  if (!exited()) ::kill(pid_, number);
}

Outcome runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& logDirectory) {
  ChildProcess child(program, arguments, logDirectory);
  Outcome outcome;
  // -1 stands for a child that did not end within kExitDeadline; the ChildProcess destructor then
  // kills it.
  outcome.status = child.waitExit().value_or(-1);
  outcome.standardError = child.standardError();
  return outcome;
}

namespace {

Descriptor connectTo(const std::string& socketPath) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path is cut to fit sun_path with its last byte left zero as the terminator, so a longer
  // path connects to its truncated prefix.
  std::memcpy(address.sun_path, socketPath.data(), std::min(socketPath.size(), sizeof address.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    return Descriptor();
  return fd;
}

}  // namespace

bool socketAccepts(const std::string& socketPath) {
  return static_cast<bool>(connectTo(socketPath));
}

ControlClient::ControlClient(const std::string& socketPath) {
  // Each attempt assigns fd_, so when eventually gives up, fd_ holds the last failed, empty result
  // and the constructor throws.
  eventually([&] { return static_cast<bool>(fd_ = connectTo(socketPath)); });
  if (!fd_) throw std::runtime_error("cannot connect to " + socketPath);
}

ControlClient::~ControlClient() = default;

void ControlClient::send(const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test; short sends continue from offset.
    const ssize_t n = ::send(fd_.get(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the daemon hung up; the test sees it when reading
    }
    offset += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ControlClient::readLine(milliseconds deadline) {
  const auto end = steady_clock::now() + deadline;
  while (true) {
    // Lines already buffered are returned without touching the socket: a buffer_ of "a\nb" gives
    // "a" and keeps "b" for the next call.
    const auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    struct pollfd p {
      fd_.get(), POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ControlClient::request(const std::string& line) {
  send(line + "\n");
  return readLine().value_or("<no response>");
}

// Reads until end of stream or a read error and appends to buffer_, so `received` also gets lines
// that were buffered but never taken by readLine.
bool ControlClient::waitClosed(milliseconds deadline, std::string* received) {
  const auto end = steady_clock::now() + deadline;
  while (true) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p {
      fd_.get(), POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == ECONNRESET) break;
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  if (received) *received = buffer_;
  return true;
}

}  // namespace vostrelle::testing
