#include "notesdaemon/entry_point.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "daemon/run_daemon.h"
#include "logging/logger.h"
#include "notesdaemon/notes_daemon.h"

namespace vostrelle::notesdaemon {

namespace {

using linked::NotesDaemonProtocol;

std::optional<std::string> readWholeFile(const std::string& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The keyring's D-Bus threads start while the notes daemon is built, before the host blocks the
// stop signals: block them here first, so that those threads inherit the block and the host's
// signal reader alone receives them.
void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Threads of a job that ignored its stop, or of the keyring's D-Bus connection, may still run:
// flush, then end without running destructors under them.
[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// How long a stop waits for the run under way; one that honours its stop takes far less (the
// rest of one note, the sync of the notes written and the saving of the ledger).
constexpr std::chrono::milliseconds kStopGrace{30000};

}  // namespace

std::optional<linked::NotesDaemonConfig> readConfig(const std::string& stateDirectory) {
  const auto text = readWholeFile(stateDirectory + "/" + std::string(NotesDaemonProtocol::CONFIG_FILE));
  if (!text || !isWellFormedUtf8(*text)) return std::nullopt;
  try {
    return NotesDaemonProtocol::json.decodeConfig(*text);
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

void runNotesDaemon(const std::vector<std::string>& arguments, const VaultOpener& opener) {
  daemon::DaemonPaths paths;
  try {
    paths = daemon::DaemonArguments::parse(arguments);
  } catch (const ArgumentError& e) {
    std::fprintf(stderr, "vostrelle-notes-sync: %s\n", e.what());
    exitProcess(daemon::exit_status::usage);
  }
  auto config = readConfig(paths.stateDirectory);
  const bool developer = config && config->developerMode;
  logger::LoggerConfiguration::setDebugEnabled([developer] { return developer; });

  blockStopSignals();
  NotesDaemonOptions options;
  options.stateDirectory = paths.stateDirectory;
  NotesDaemon notesDaemon(std::move(config), std::string(NotesDaemonProtocol::DAEMON_ID), opener,
                          std::move(options));
  std::map<std::string, daemon::DaemonCommand> commands(notesDaemon.commands().begin(),
                                                        notesDaemon.commands().end());
  const daemon::DaemonSpec daemonSpec(notesDaemon.id(), std::string(NotesDaemonProtocol::DISPLAY_NAME),
                                      {notesDaemon.job()}, std::move(commands));
  // A run asked to stop ends at its next note and records what it wrote: the process waits
  // for that, so that no note it wrote is left out of the ledger and no write half made.
  daemon::DaemonOptions daemonOptions;
  daemonOptions.shutdownGrace = kStopGrace;
  exitProcess(daemon::runDaemon(daemonSpec, arguments, daemonOptions));
}

}  // namespace vostrelle::notesdaemon
