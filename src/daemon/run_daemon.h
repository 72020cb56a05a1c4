// The entry of the daemon host: parses "--state <dir> --socket <path>", makes the state
// directory, takes the single-instance lock, turns SIGINT and SIGTERM into a stop, runs the
// job runtime and the control server until a stop arrives, shuts down in order and returns
// the process exit status.
//
// Signals: runDaemon blocks SIGINT and SIGTERM on the calling thread before it starts any
// thread (so every thread of the daemon inherits the block) and reads them on one thread
// through a signalfd. Call it from the main thread before starting threads of your own.
//
// Standard descriptors: any of 0, 1 and 2 that is closed when runDaemon is called is opened
// on /dev/null first, so that no file of the daemon takes its number.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_spec.h"

namespace vostrelle::daemon {

// The exit statuses of the daemon.
namespace exit_status {
constexpr int ok = 0;              // a normal stop, or another instance already runs
constexpr int usage = 64;          // a bad command line
constexpr int software = 70;       // a failure once the job runtime was built
constexpr int cannotPrepare = 73;  // the state directory or "daemon.lock" could not be made, opened or locked
}  // namespace exit_status

struct DaemonPaths {
  std::string stateDirectory;
  std::string socketPath;
  // Where to read the user's inotify watch limit in place of the system's (`--watch-limit-file`,
  // optional: a test gives a small limit to a daemon without changing the machine's).
  std::string watchLimitFile;
  bool operator==(const DaemonPaths&) const = default;
};

struct DaemonArguments {
  static constexpr std::size_t maxSocketPathBytes = 103;
  // Throws ArgumentError "missing --state <path>", "missing --socket <path>" or "control
  // socket path is N bytes, over the 103 a Unix socket allows: <path>", and "missing
  // --watch-limit-file <path>" where that option has no value. Other arguments are ignored; the
  // first occurrence of an option counts.
  static DaemonPaths parse(const std::vector<std::string>& arguments);
};

// Writes one line to standard error.
void stderrLine(std::string_view text);

struct DaemonOptions {
  // How long a control connection may stay silent while a request is awaited, and how long
  // a client may take nothing while its answer is written.
  std::chrono::milliseconds controlIdleTimeout{30000};
  // How long shutdown lets cancelled tasks end before it leaves them to the process's end.
  std::chrono::milliseconds shutdownGrace{1000};
  // Where the path watchers read the user's inotify watch limit.
  std::string watchLimitPath = "/proc/sys/fs/inotify/max_user_watches";
};

// Runs the daemon until it stops and returns its exit status (see exit_status). A task that
// does not end within the shutdown grace is still running when this returns: the caller should
// then flush its output and end the process (std::_Exit) rather than run static destructors
// under it.
int runDaemon(const DaemonSpec& daemonSpec, const std::vector<std::string>& arguments,
              const DaemonOptions& options = {});

}  // namespace vostrelle::daemon
