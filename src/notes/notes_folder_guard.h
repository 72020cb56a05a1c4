// `NotesFolderGuard`: the one keeper of which "Events" folder the notes are in step with. It
// alone tells whether the notes tree may be synced now (`FolderCheck`), remembers the "Events"
// folder last in step across restarts (`EventsInStepMemory`), forgets the ledger where the
// folder is another, keeping its versions as the forgotten ledger, and tells whether the folder
// the last check found is still in place.
//
// Its invariant: while the ledger holds notes, they were last in step with the "Events" folder
// remembered. A pass is let run only on that folder, or on one the guard made so by first
// forgetting the ledger, durably, then remembering the folder taken; and a note read as gone is
// withdrawn only while the very folder the check found is in place. So an "Events" that went
// away, or another one in its place, never reads as every note deleted.
//
// Not thread-safe: used by the notes sync's one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "notes/event_notes_store.h"
#include "notes/note_ledger.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

// What `NotesFolderGuard::check` answers: whether the notes tree may be synced now. Not when its "Events"
// folder, or on disk the notes folder holding it, is there but cannot be listed; nor when either is missing
// though notes were in step with it: it went away (moved, renamed, unmounted), and read as empty it would
// withdraw every note. A tree that never held notes in step may lack them: `eventsMissing`, and the caller
// makes them (`NotesLocation::makeEvents`). `problem` names the folder at fault and says what is wrong with
// it. With a memory of the folder in step, an "Events" that is not that folder is judged as
// `EventsInStepMemory` says; `another`: it is left alone for that reason.
struct FolderCheck {
  bool usable = true;
  bool eventsMissing = false;  // usable, yet without "Events": it never held notes
  std::string problem;
  bool another = false;
};

// Where the "Events" folder last in step is kept, with the syncing program's own state: its
// identity, and whether it was this notes folder's (the path configured then) or another's.
// While the ledger holds notes, they were last in step with the folder remembered. So:
// - an "Events" of another identity that holds none of the ledger's event folders (a drive
//   mounted on the notes folder went, and the folder beneath shows; "Events" deleted and made
//   again) is not where the notes are, and is left alone as a missing one would be, until the
//   one remembered is back; nothing remembered yet (a first start of a version that kept
//   none), the same, as it cannot be told;
// - one that holds any of them (the notes folder copied or moved) holds notes of the same
//   events, yet the ledger's versions may not be its texts (a copy that came back stale): the
//   ledger is forgotten and the folder synced as at a first sync, which withdraws nothing and
//   keeps both texts where they differ; only a note whose text is still the version the ledger
//   held follows what its record did since (`NotesFolderGuard::forgottenName`);
// - the notes folder of another path than the one remembered is new to the ledger in the same
//   way: the ledger is forgotten, and a first sync fills it from the notes in step elsewhere;
// - nothing remembered while the ledger holds notes (the memory went with a state folder made
//   anew or left out of a backup, or it cannot be read): no folder is known to be in step, so an
//   "Events" that holds none of the ledger's event folders is left alone, and one that holds
//   any is taken as another folder of the same events, as above: an older copy put back never
//   reads as edits made here. What went is named once.
// The ledger is forgotten, durably, before the folder taken is kept.
struct EventsInStepMemory {
  // `identity` none: the notes folder was taken before its "Events" was there to tell.
  struct Recalled {
    std::optional<NotesLocation::FolderIdentity> identity;
    bool thisNotesFolder = true;
  };
  // None: nothing is kept. Throws StateError, saying what is wrong, where something is kept that
  // does not read.
  std::function<std::optional<Recalled>()> recall;
  std::function<void(const std::optional<NotesLocation::FolderIdentity>&)> keep;
  // Where it is kept, as a warning names it.
  std::string where = "the memory of the \"Events\" folder in step";

  // Kept in `file`, for the notes folder whose key (`LinkedNotes::folderKey`) is `folderKey`.
  // The file holds "<device> <inode>" ("-" when not known) and a line feed, then the key of the
  // notes folder they were kept for and a line feed, then, where the identity has marks, "<birth
  // time in nanoseconds> <handle>" ("-" for each not told) and a line feed: a line that versions
  // before it never read, so that they still read the rest. A file that does not read so is
  // damaged (`recall` throws); one without the second line (as kept before it was written) is
  // taken as this notes folder's, and one without the third as an identity without marks. It is
  // never waited on (`readOwnFile`): what is there but no plain file (a folder, a named pipe), or
  // larger than a few lines, is set aside with ".damaged" added to its name, so that the next
  // keep writes the file. What a write cut short left beside the file goes when this is
  // made: only one process writes it, and none while it is made.
  static EventsInStepMemory inFile(const std::string& file, const std::string& folderKey);
};

class NotesFolderGuard {
 public:
  using LedgerFactory = std::function<std::shared_ptr<NoteLedger>(const std::string& name)>;

  // `forgot` is told each time the ledger was forgotten, so that nothing known of it is used
  // again.
  // `tell` names a memory that went or does not read, once.
  NotesFolderGuard(std::shared_ptr<EventNotesStore> store, LedgerFactory ledgers, NoteFingerprint fingerprint,
                   std::function<void()> forgot, std::function<void(const std::string&)> tell = nullptr);

  // Without a memory, every "Events" there is taken as the one in step.
  void rememberWith(EventsInStepMemory memory) { memory_ = std::move(memory); }

  // Whether the notes tree of the calendar's ledger may be synced now; forgets the ledger where
  // the folder is another (as `EventsInStepMemory` says).
  FolderCheck check(const std::string& calendarId);

  // Whether "Events" is still the folder the last check found usable; on disk, not where its
  // identity cannot tell (`NotesLocation::FolderIdentity::sameAs`): a note read as gone is
  // withdrawn only while it is.
  bool stillChecked() const;

  // A check of the notes goes over the "Events" folder the last `check` found: what a watch
  // named since the check before stands for every change only while it is that check's folder.
  // Answers whether it is, as `stillChecked` tells it, and takes it as the one checked now.
  bool walkedAgain();

  // The ledger that keeps the versions of a forgotten ledger as evidence of what was last in step,
  // for notes that have no entry any more. Its invariant: a forgotten version only ever lets a note
  // follow the engine's signed record (take its text, or go where it is deleted), and only while
  // the local text is exactly that version, so that the local side has not changed since; any other
  // decision is made as without it, so it never makes the device publish, withdraw, merge or keep
  // both where the note would not without it. Two rules of the notes pass read it besides, each
  // for an edit that would be lost otherwise: a local text that is the user's edit of it
  // (`NoteSync::editedSince`), and, while the local text is exactly that version, a later version
  // this device shared from it that lost the record to one made without it
  // (`NoteSync::sharedSince`): the record is not followed over that version, which the full check
  // merges with the record's or keeps beside it where, without the forgotten version, the stale
  // local text would be. A note's forgotten version goes once a visit gives it a ledger entry or
  // acts on it; it is kept until then, across passes and restarts.
  static std::string forgottenName(const std::string& calendarId) { return "forgotten-" + calendarId; }
  // Forgets the entries `ids` of `ledger`, the calendar's, as the whole ledger is forgotten where
  // the folder is another: each kept as the forgotten version, durably, then removed from
  // `ledger`, which its holder flushes. For the notes of one event whose folder another took the
  // place of (`EventNotesStore::newPlacesTaken`).
  void forgetEntries(const std::string& calendarId, NoteLedger& ledger, const std::vector<std::string>& ids);
  // The calendar's forgotten versions, or null when none is kept.
  std::shared_ptr<NoteLedger> forgotten(const std::string& calendarId) const;

 private:
  // Whether the "Events" folder of `presence` (present) is where the ledger's notes are.
  FolderCheck checkIdentity(const std::string& calendarId, const NotesLocation::Presence& presence);
  // The ledger's entries removed, written through, after what they held is kept as the
  // forgotten versions.
  void forgetLedger(const std::string& calendarId);
  // Remembers this notes folder with the identity of its "Events", where known.
  void keep(const std::optional<NotesLocation::FolderIdentity>& identity);
  // Whether any folder of "Events" is claimed by an event the ledger holds notes of.
  bool holdsLedgerFolder(const std::string& calendarId);

  std::shared_ptr<EventNotesStore> store_;
  LedgerFactory ledgers_;
  NoteFingerprint fingerprint_;
  std::function<void()> forgot_;
  std::function<void(const std::string&)> tell_;
  std::optional<EventsInStepMemory> memory_;
  // What is wrong with the memory, as `recall` threw it, until it is told.
  std::optional<std::string> unreadable_;
  bool told_ = false;  // that nothing was kept though notes were in step
  // Names the memory that went or does not read, with what was done for it, once.
  void tellLost(const std::string& done);
  // What was last recalled or kept, so that a run in the same folder asks no more.
  std::optional<EventsInStepMemory::Recalled> kept_;
  bool recalled_ = false;
  // The "Events" folder that `check` last found usable, where it can tell.
  std::optional<NotesLocation::FolderIdentity> checked_;
  // The "Events" folder the last check of the notes went over, where it can tell.
  std::optional<NotesLocation::FolderIdentity> walked_;
};

}  // namespace vostrelle::notes
