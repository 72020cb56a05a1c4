// The notes daemon's records as the desktop application handles them: it writes the
// configuration ("notes-sync.json") and reads the "notes-status" reply, skipping keys it does
// not know. The daemon itself only reads the one and writes the other; the tests write and read
// them here as the application would.
#pragma once

#include <string>
#include <string_view>

#include "linked/notes_daemon_protocol.h"

namespace vostrelle::testing {

// Every key written, absent ones as null.
std::string writeNotesConfig(const linked::NotesDaemonConfig& config);
// Throws ArgumentError for text that is not JSON, not an object, lacks one of the four keys
// that are always there or holds a value of the wrong kind; the message never quotes the text.
linked::NotesDaemonState readNotesStatus(std::string_view text);

}  // namespace vostrelle::testing
