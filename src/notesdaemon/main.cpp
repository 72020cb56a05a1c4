// The program vostrelle-notes-sync. It checks its command line, then hands itself to the
// daemon host; until the notes daemon is built it registers no job and no extra command.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "daemon/daemon_spec.h"
#include "daemon/logger.h"
#include "daemon/run_daemon.h"

namespace vostrelle::notesdaemon {

namespace {

// The names under which the daemon runs and is addressed.
constexpr const char* kDaemonId = "app.vostrelle.notes-sync";
constexpr const char* kDisplayName = "Vostrelle Notes Sync";

[[noreturn]] void exitProcess(int status) {
  // Threads of a job that ignored its stop may still run: flush, then end without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

[[noreturn]] void main(const std::vector<std::string>& arguments) {
  try {
    daemon::DaemonArguments::parse(arguments);
  } catch (const ArgumentError& e) {
    std::fprintf(stderr, "vostrelle-notes-sync: %s\n", e.what());
    exitProcess(daemon::exit_status::usage);
  }
  // No configuration is read yet, so developer mode is off.
  logger::LoggerConfiguration::setDebugEnabled([] { return false; });
  const daemon::DaemonSpec daemonSpec(kDaemonId, kDisplayName, {}, {});
  exitProcess(daemon::runDaemon(daemonSpec, arguments, false));
}

}  // namespace vostrelle::notesdaemon

int main(int argc, char** argv) {
  vostrelle::notesdaemon::main(std::vector<std::string>(argv + 1, argv + argc));
}
