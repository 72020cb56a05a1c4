#include "daemon/run_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/atomic_file.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "daemon/channels.h"
#include "daemon/control_server.h"
#include "daemon/daemon_runtime.h"
#include "daemon/daemon_tags.h"
#include "daemon/instance_lock.h"
#include "daemon/path_watcher.h"
#include "daemon/signal_reader.h"
#include "daemon/task_scope.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/error_text.h"

namespace vostrelle::daemon {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

namespace {

std::string optionValue(const std::vector<std::string>& arguments, std::string_view option) {
  auto it = std::find(arguments.begin(), arguments.end(), option);
  if (it == arguments.end() || it + 1 == arguments.end())
    throw ArgumentError("missing " + std::string(option) + " <path>");
  return *(it + 1);
}

// A closed standard descriptor would be taken by the next descriptor the daemon opens (the
// lock file, a socket), and what is written to standard error would land in that file.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is this one.
    Descriptor opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (opened.get() > fd) {
      ::dup2(opened.get(), fd);
    } else {
      opened.release();  // it is the standard descriptor now, open for the process's life
    }
  }
}

void debugEvent(const std::string& message) {
  if (Diagnostics::isEnabled(LogLevel::DEBUG))
    Diagnostics::emit(LogLevel::DEBUG, DaemonTags::Daemon, message);
}

}  // namespace

DaemonPaths DaemonArguments::parse(const std::vector<std::string>& arguments) {
  DaemonPaths paths;
  paths.stateDirectory = optionValue(arguments, "--state");
  paths.socketPath = optionValue(arguments, "--socket");
  if (std::find(arguments.begin(), arguments.end(), "--watch-limit-file") != arguments.end())
    paths.watchLimitFile = optionValue(arguments, "--watch-limit-file");
  if (paths.socketPath.size() > maxSocketPathBytes)
    throw ArgumentError("control socket path is " + std::to_string(paths.socketPath.size()) +
                        " bytes, over the 103 a Unix socket allows: " + paths.socketPath);
  return paths;
}

void stderrLine(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

int runDaemon(const DaemonSpec& specValue, const std::vector<std::string>& arguments,
              const DaemonOptions& options) {
  openMissingStandardDescriptors();
  auto daemonSpec = std::make_shared<const DaemonSpec>(specValue);
  const std::string& id = daemonSpec->id();

  DaemonPaths paths;
  try {
    paths = DaemonArguments::parse(arguments);
  } catch (const ArgumentError& e) {
    stderrLine(id + ": " + e.what());
    return exit_status::usage;
  }

  std::unique_ptr<SingleInstanceLock> lock;
  try {
    createPrivateFolders(paths.stateDirectory);
    lock = SingleInstanceLock::acquire(paths.stateDirectory);
    if (!lock) {
      stderrLine(id + ": already running");
      return exit_status::ok;
    }
  } catch (const StateError& e) {
    // Nothing has started yet, so there is nothing to undo beyond what acquire closed.
    stderrLine(id + ": " + e.what());
    return exit_status::cannotPrepare;
  }

  ::signal(SIGPIPE, SIG_IGN);
  TaskScope scope;
  auto reason = std::make_shared<OneShotCell<std::string>>();
  std::unique_ptr<SignalReader> signals;
  std::shared_ptr<DaemonRuntime> runtime;
  std::unique_ptr<ControlServer> server;
  int status = exit_status::ok;
  try {
    signals = std::make_unique<SignalReader>([reason](const std::string& name) { reason->complete(name); });
    runtime = std::make_shared<DaemonRuntime>(
        daemonSpec, scope, systemWallClock(),
        inotifyPathWatchFactory(paths.watchLimitFile.empty() ? options.watchLimitPath
                                                             : paths.watchLimitFile));
    auto handler = std::make_shared<ControlHandler>(runtime, [reason] { reason->complete("stop request"); });
    server = std::make_unique<ControlServer>(paths.socketPath, handler,
                                             ControlServerOptions{.idleTimeout = options.controlIdleTimeout});

    runtime->start();
    debugEvent(id + " started with " + std::to_string(runtime->slotCount()) + " job(s)");
    server->start();
    debugEvent(id + " listening on " + paths.socketPath + ", pid " + std::to_string(::getpid()));
    const std::string why = reason->wait();
    debugEvent(id + " stopping: " + why);
  } catch (...) {
    const auto failure = std::current_exception();
    if (Diagnostics::isEnabled(LogLevel::ERROR))
      Diagnostics::emit(LogLevel::ERROR, DaemonTags::Daemon, id + " failed", std::nullopt, failure);
    stderrLine(id + ": " + diagnostics::errorMessageOrNull(failure));
    status = exit_status::software;
  }

  if (server) server->stop();
  if (runtime) runtime->stop();
  scope.cancel();
  if (signals) signals->stop();
  // Tasks that honour their stop end at once; one that does not is left to the process's
  // end. Either way the lock is released last, so a new instance never overlaps a job of
  // this one that still winds down.
  scope.shutdown(options.shutdownGrace);
  server.reset();
  lock->release();
  return status;
}

}  // namespace vostrelle::daemon
