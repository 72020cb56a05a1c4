// `SyncOutcome`: what one headless sync of an opened vault answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notes/note_sync_summary.h"

namespace vostrelle::linked {

// Synced: with the incoming pass's counts and, when a full or narrow check ran, its counts.
// NotLinked: no relay round was possible. LockRequested: the phone asked for a lock on this
// device. Unlinked: this device is no longer a member. RemovedByRelay: the relay lists this
// device as removed and took nothing from the round; no note is touched until the device is
// paired again. NotesFolderUnavailable: the relay round ran, but the notes folder (or its
// "Events" folder) is missing or cannot be read, and was left alone (see
// `notes::NoteSync::checkFolder`). NotesFolderReplaced: the same, as its "Events" is not the
// folder the notes were in step with (`notes::EventsInStepMemory`). Only Synced carries counts.
// Whatever the kind, `ownFiles` holds what the run told of files of the program's own found
// missing, damaged or unreadable (`notes::NoteSync::takeOwnFileNotices`).
struct SyncOutcome {
  enum class Kind {
    Synced,
    NotLinked,
    LockRequested,
    Unlinked,
    RemovedByRelay,
    NotesFolderUnavailable,
    NotesFolderReplaced
  };
  Kind kind = Kind::Synced;
  notes::NoteSyncSummary applied;
  std::optional<notes::NoteSyncSummary> checked;
  std::vector<std::string> ownFiles{};
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;

  static SyncOutcome synced(notes::NoteSyncSummary applied, std::optional<notes::NoteSyncSummary> checked) {
    return {Kind::Synced, applied, checked};
  }
  static SyncOutcome of(Kind kind) { return {kind, {}, std::nullopt}; }
};

}  // namespace vostrelle::linked
