// The start of vostrelle-notes-sync: the command line, "notes-sync.json", the developer
// switches, the notes daemon and the daemon host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linked/notes_daemon_protocol.h"
#include "notesdaemon/vault_opener.h"

namespace vostrelle::notesdaemon {

// "notes-sync.json" in the state directory; nothing when it is missing, unreadable, not UTF-8
// or not a configuration. Never reports why.
std::optional<linked::NotesDaemonConfig> readConfig(const std::string& stateDirectory);

// Runs the daemon and ends the process with its exit status: 64 for a bad command line (after
// one line on standard error), else the host's. It never returns, so that a job's thread the
// host left running never outlives the notes daemon it uses.
[[noreturn]] void runNotesDaemon(const std::vector<std::string>& arguments, const VaultOpener& opener);

}  // namespace vostrelle::notesdaemon
