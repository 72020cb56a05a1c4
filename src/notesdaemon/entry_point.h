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

// Runs the daemon and answers the process's exit status: 64 for a bad command line (after one
// line on standard error), else the host's.
int runNotesDaemon(const std::vector<std::string>& arguments, const VaultOpener& opener);

}  // namespace vostrelle::notesdaemon
