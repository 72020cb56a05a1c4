// Whether the notes tree on disk may be synced now, and the memory of the "Events" folder the
// notes were last in step with, by which an "Events" that is not that folder is told apart.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "notes/notes_tree.h"

namespace vostrelle::notes {

// What `NoteSync::checkFolder` answers: whether the notes tree may be synced now. Not when its "Events"
// folder, or on disk the notes folder holding it, is there but cannot be listed; nor when either is missing
// though notes were in step with it: it went away (moved, renamed, unmounted), and read as empty it would
// withdraw every note. A tree that never held notes in step may lack them: `eventsMissing`, and the caller
// makes them (`NotesLocation::makeEvents`). `problem` names the folder at fault and says what is wrong with
// it. With a folder memory, an "Events" that is not the one last in step is judged as `FolderMemory` says;
// `another`: it is left alone for that reason.
struct FolderCheck {
  bool usable = true;
  bool eventsMissing = false;  // usable, yet without "Events": it never held notes
  std::string problem;
  bool another = false;
};

// Where the "Events" folder last in step is kept, with the syncing program's own state: its
// identity, and whether it was this notes folder's (the path configured then) or another's.
// Its invariant: while the ledger holds notes, they were last in step with the folder
// remembered. So:
// - an "Events" of another identity that holds none of the ledger's event folders (a drive
//   mounted on the notes folder went, and the folder beneath shows; "Events" deleted and made
//   again) is not where the notes are, and is left alone as a missing one would be, until the
//   one remembered is back; nothing remembered yet (a first start of a version that kept
//   none), the same, as it cannot be told;
// - one that holds any of them (the notes folder copied or moved) holds notes of the same
//   events, yet the ledger's versions may not be its texts (a copy that came back stale): the
//   ledger is forgotten and the folder synced as at a first sync, which withdraws nothing and
//   keeps both texts where they differ; only a note whose text is still the version the ledger
//   held follows what its record did since (`NoteSync::forgottenName`);
// - the notes folder of another path than the one remembered is new to the ledger in the same
//   way: the ledger is forgotten, and a first sync fills it from the notes in step elsewhere.
// The ledger is forgotten, durably, before the folder taken is kept.
struct FolderMemory {
  // `identity` none: the notes folder was taken before its "Events" was there to tell.
  struct Recalled {
    std::optional<NotesLocation::FolderIdentity> identity;
    bool thisNotesFolder = true;
  };
  std::function<std::optional<Recalled>()> recall;
  std::function<void(const std::optional<NotesLocation::FolderIdentity>&)> keep;
};

}  // namespace vostrelle::notes
