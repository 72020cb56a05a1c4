// Helpers for end-to-end tests of daemon programs: a child process with its standard
// output and error in files, and a control-socket client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "base/test_support.h"

namespace vostrelle::testing {

using test::eventually;
using test::ScratchDirectory;

std::string readFile(const std::string& path);

class ChildProcess {
 public:
  // Starts `program` with `arguments`; its standard output and error go to files in `logDirectory`.
  // `beforeExec` runs in the child (for example to drop privileges).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& logDirectory, std::function<void()> beforeExec = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool exited();
  // How long a process may take to end before a test calls it hung. Its end includes the
  // kernel's teardown of its file watches, which on busy cores has taken well over half a
  // minute: a bound for a process that does not end, never one on how fast it ends.
  static constexpr std::chrono::seconds kExitDeadline{120};
  // The exit status (128 + N for a signal N), or nothing when it did not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds deadline = kExitDeadline);
  void signal(int number);
  std::string standardError() const { return readFile(stderrPath_); }
  std::string standardOutput() const { return readFile(stdoutPath_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// Runs a program to its end (at most `ChildProcess::kExitDeadline`): its status and standard error.
struct Outcome {
  int status = -1;
  std::string standardError;
};
Outcome runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& logDirectory);

class ControlClient {
 public:
  // Connects, retrying until the socket accepts (the daemon may still be starting).
  explicit ControlClient(const std::string& socketPath);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  void send(const std::string& bytes);
  // The next line without its line feed; nothing when the daemon closed the connection or
  // the deadline passed.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // One request line, one response line.
  std::string request(const std::string& line);
  // True once the daemon has closed the connection; `received` gets what came before.
  bool waitClosed(std::chrono::milliseconds deadline, std::string* received = nullptr);
  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
  std::string buffer_;
};

// True when something accepts connections at the path.
bool socketAccepts(const std::string& socketPath);

}  // namespace vostrelle::testing
