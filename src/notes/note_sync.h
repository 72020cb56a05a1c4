// `NoteSync`: keeps the Markdown notes of shared events in step with the note records of the
// sync engine. For each note address the pass weighs the local text, the engine's record and
// the ledger's version last in step, decides one action (write the remote text, remove the
// local document, publish, withdraw, merge, or keep both as a conflict copy), carries it out,
// and counts it. INCOMING only applies remote changes; FULL, from the full check, also
// publishes local edits, merges and keeps both.
//
// No user text is lost on the way: a note path that is not safe is refused (and counted); a
// document that cannot be read faithfully is left alone; a local document is re-read before it
// is replaced or removed, and looked at last as the new text takes its place, and a change since
// the decision counts as a local edit that the next full check takes up; a write that does not read back is
// counted as failed and leaves the ledger as it was; and a conflict copy that did not land keeps the local
// text.
//
// A version this device published is not agreed until the remote one descends from it: a
// remote version made from an earlier version (or from none) than ours is weighed as if ours had
// not been published, so it is merged with ours or both are kept.
//
// A removal is weighed by the order the stamps give it (its tombstone above every write of the
// note) and by what this device recorded of its own acts, never by a cursor or a partner's
// confirmation: a note unchanged here since it was last in step goes, whoever removed it; one
// changed here since is shared again. Where the removal is this device's own, it knows what it
// held when it made it (`OwnRemovals`): an edit of the note it had not taken in then was not
// removed by it, and is shared again over that removal, merged with the note as it is here.
//
// Nor is any remote version taken as a later edit of the agreed one unless it descends from it
// by content: the agreed fingerprint lies on the chain of bases from the remote version back
// through the versions this device has opened (`SyncEngine::noteVersions`, which costs the note's
// own history). One that does not (a device restored from a copy of its vault writes again from an
// earlier version; the chain was compacted away before this device took it in) is a concurrent
// edit, merged against a version both descend from, or kept beside the local text in a conflict
// copy.
//
// An incoming pass reads only the notes whose record differs from the ledger's version, so its
// cost follows what arrived, not the size of the folder.
//
// Runs on one thread at a time (the daemon's sync job); the engine's lock is taken only for
// short reads of its state and inside each engine operation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/insertion_ordered.h"
#include "notes/event_notes_store.h"
#include "notes/note_ledger.h"
#include "notes/note_sync_summary.h"
#include "notes/note_write_journal.h"
#include "notes/notes_folder_guard.h"
#include "notes/own_removals.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/note_reconciler.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::notes {

using sharing::sync::NoteCheck;
using sharing::sync::NoteDecision;
using sharing::sync::RemoteNote;

using EventsById = InsertionOrderedMap<std::string, std::shared_ptr<const models::EventSeries>>;

// The paths of the recorded notes (live or deleted) of each event, as the engine's state
// stood at `mark`: each event's sorted, each once, in one list rather than a node apiece.
struct NoteIndex {
  const sharing::sync::SyncEngine* engine = nullptr;
  std::uint64_t mark = 0;
  std::unordered_map<std::string, std::vector<std::string>> byEvent;
  void put(std::string_view eventId, std::string_view path);
  void drop(std::string_view eventId, std::string_view path);
  // Many at once: `add` each, in any order, then `sort` once.
  void add(std::string_view eventId, std::string_view path);
  void sort();
};

class NoteSync {
 public:
  using LedgerFactory = std::function<std::shared_ptr<NoteLedger>(const std::string& name)>;
  // The events' series; the same list again (by its address) while they are unchanged.
  using EventProvider = std::function<std::shared_ptr<const SeriesList>()>;
  using Fingerprint = NoteFingerprint;
  using Warn = std::function<void(const std::string&)>;

  NoteSync(std::shared_ptr<EventNotesStore> store, LedgerFactory ledgers, EventProvider events,
           Fingerprint fingerprint, std::shared_ptr<NoteAudience> audience,
           std::shared_ptr<NotePrivacy> privacy, Warn warn = nullptr);
  // The guard calls back into this very object.
  NoteSync(const NoteSync&) = delete;
  NoteSync& operator=(const NoteSync&) = delete;

  // Whether the notes tree may be synced now, as the guard of "Events" tells
  // (`NotesFolderGuard::check`).
  using FolderCheck = notes::FolderCheck;
  FolderCheck checkFolder(sharing::sync::SyncEngine& engine) { return guard_.check(engine.calendarId()); }

  void rememberFolderWith(EventsInStepMemory memory) { guard_.rememberWith(std::move(memory)); }

  // Visits the notes at `addresses`; nothing while `folder`, what `checkFolder` answered just
  // before, finds the tree not usable.
  NoteSyncSummary pass(sharing::sync::SyncEngine& engine, const FolderCheck& folder, NoteCheck mode,
                       const std::vector<NoteAddress>& addresses, const EventsById& events);
  void publish(sharing::sync::SyncEngine& engine, const NoteAddress& address, const std::string& body,
               const std::string& madeFrom);
  // The note as a warning names it: the event's title, "/", the note's path, each cut short,
  // bytes that are not UTF-8 shown as replacement characters.
  static std::string shownNote(std::string_view title, std::string_view path);
  static std::vector<NoteAddress> recordedAddresses(const sharing::sync::SyncState& state);
  // The shared events with a title, by id; made again only when the events' list holds other
  // series than the list it was last made from.
  std::shared_ptr<const EventsById> eventsById();

  // An incoming pass over what can have changed since this sync's last one with `engine`: the
  // records the engine changed since then, the notes a visit left out of step (a write that
  // failed, a remote version not agreed yet, a local text that keeps a remote one out) and the
  // notes of events that were not shared or titled then. Every other recorded note is in step
  // with its ledger entry, which the whole walk would pass over too. The whole walk when that
  // cannot be told: the first pass, another engine, a state the engine rebuilt or merged
  // whole, a pass cut short by an error, or `whole`.
  NoteSyncSummary passChanged(sharing::sync::SyncEngine& engine, const FolderCheck& folder,
                              const EventsById& events, bool whole = false);

  // True when the notes folder holds no old layout (after migrating it when possible now).
  bool inNewLayout();
  // Publishes, merges or keeps both for every note of every shared event's folder. Like `pass`,
  // does nothing while `checkFolder` finds the tree not usable.
  NoteSyncSummary checkAll(sharing::sync::SyncEngine& engine);
  // The narrow check: the full check's work confined to the event folders `changed` names (paths
  // below "Events", "<folder>/<path in it>", as a watch of "Events" saw them since the last
  // check: one that watches every folder below "Events" and every file itself, so that a write
  // through a file's name elsewhere is named under its names below "Events", as the daemon's
  // path watcher does), and the notes an earlier visit left out of step. It leaves the tree and
  // the engine as `checkAll` would, because every note it passes over is in step and unchanged
  // on disk since the last check: the watch hears of every change to a note where nothing below
  // "Events" is a link or lies on a file system that does not tell every change
  // (`NotesLocation::watchable`). Where that cannot be told, it changes nothing, answers none,
  // and the caller runs `checkAll`: no whole full check and incoming pass with `engine` before;
  // the shared events, their titles or the migrations changed since; another "Events" in place of
  // the one that check went over (`NotesFolderGuard::walkedAgain`); a change to "Events"
  // itself rather than inside an event's folder, or to a folder's claim; or a folder named that
  // is not the one its event's lookup gives. Like `checkAll`, nothing while `checkFolder` finds
  // the tree not usable.
  std::optional<NoteSyncSummary> checkChanged(sharing::sync::SyncEngine& engine,
                                              const std::vector<std::string>& changed);

  // 64 lowercase hexadecimal digits.
  static bool isFingerprint(std::string_view text) noexcept;
  // Whether a document's text stands for no note: an empty description, or a note of nothing
  // but its front matter.
  static bool standsForNoNote(std::string_view path, std::string_view text);
  // How a present remote version stands to the ledger's version (`NoteReconciler::descent`),
  // asked only where the remote one is not made from it directly.
  using Descent =
      std::function<sharing::sync::NoteDescent(const NoteVersion& entry, const NoteVersion& remote)>;
  // The decision for one note from the three versions. A remote version that does not descend
  // from the ledger's is a concurrent edit wherever it meets the ledger's version: never taken
  // plainly over it, and merged only against a version both descend from.
  static NoteDecision decide(NoteCheck mode, const std::optional<NoteVersion>& entry,
                             const RemoteNote::Variant& remote, const std::optional<std::string>& local,
                             const Fingerprint& fingerprint, const Descent& descent);

  EventNotesStore& store() { return *store_; }
  // Keeps the notes each pass writes in the journal at `file` (`NoteWriteJournal`), and
  // recognises at the start of the next pass those that a crash left unrecorded.
  void journalWritesIn(const std::string& file) { journal_ = std::make_unique<NoteWriteJournal>(file); }
  // What was told of files of the program's own (the journal, the memory of the "Events" folder
  // in step) found missing, damaged or unreadable since the last call, each once, as its warning
  // said it. Each leaves the pass on the safe side: it merges or waits, never removes or reverts
  // a note on its account.
  std::vector<std::string> takeOwnFileNotices();
  // A stop requested through `stop` ends a pass at the next note: what it did is recorded as at
  // its end, the notes it did not visit are left for the next run, and no check starts after.
  void stopWith(std::stop_token stop) { stop_ = std::move(stop); }
  bool stopping() const { return stop_.stop_requested(); }
  // Keeps what this device held when it removed notes in `removals` (by default in memory only).
  void rememberRemovalsWith(std::shared_ptr<OwnRemovals> removals) { removals_ = std::move(removals); }

 private:
  // One pass under way: its ledger, the state as it began (for the deleted record ids), the
  // store's pass scope, the claims it groups and the counts. The ledger never counts a note or a
  // publish that is not durable: the notes written and the claims of their folders are made
  // durable together at `finish`, and what the pass published is committed before the ledger is
  // flushed. A pass cut short by an error still commits what it published, as the notes it wrote
  // stay too.
  class Run {
   public:
    Run(NoteSync& sync, sharing::sync::SyncEngine& engine, NoteCheck mode, const EventsById& events);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    void visit(const NoteAddress& address);
    // Whether a stop was asked for; from then on no note is visited.
    bool stopped();
    // Whether the engine or the ledger knows a note at the address.
    bool recorded(const NoteAddress& address);
    // Whether the engine's record, the ledger's version or any version a lane holds of the note at
    // the address is `text`.
    bool holds(const NoteAddress& address, const std::string& text);
    NoteSyncSummary finish();
    // A remote version the pass wrote, checked at its path once the folder is synced.
    void wrote(const NoteAddress& address, const NotesEvent& event, const std::string& body,
               std::optional<NoteVersion> before);
    // The forgotten version of the record (`NotesFolderGuard::forgottenName`), or null; valid until the next
    // call.
    const NoteVersion* forgotten(const std::string& recordId);
    // The visit gave the record a ledger entry or acted on it: its forgotten version goes, once
    // what the pass did is durable.
    void settled(const std::string& recordId);
    // The versions of the record that this device's lane holds, or that every lane holds, each
    // lane in seq order; null for none. Read from the engine when first asked for after another
    // record's: the cost of that note's history, not of every lane. Valid until it is asked for
    // another record's.
    const std::vector<NoteVersion>* versions(const std::string& recordId, bool everyLane);
    // Where a folder took the place of an event's folder (`EventNotesStore::newPlacesTaken`),
    // forgets the ledger's entries of that event's notes, keeping them as the forgotten versions,
    // and names the folder once: its notes are weighed as at a first sync. True when it did. Only
    // in a full check; an incoming pass leaves the folder to be found so again.
    bool forgetPlacesTaken();
    std::string ownLane() const { return engine_.lane(); }
    std::vector<std::int32_t> removalsOn(const std::string& recordId, const std::string& lane) const {
      return engine_.noteRemovalsOn(recordId, lane);
    }
    bool passesThrough(const std::string& lane, const sharing::sync::LaneSummary& at) const {
      return engine_.passesThrough(lane, at);
    }

   private:
    // Takes the notes the journal names that a crash left written but unrecorded: one still
    // holding the text written, or the user's edit of it (`writtenUnder`), gets as ledger entry
    // the version that text was made from (`recognised`), so that it is weighed as a local edit
    // of that version: what the daemon wrote is its own text, the base the user's edit and the
    // partner's next one are merged against.
    void recognise();
    // Whether a note gone from `path` was removed by its user after `last`, the last write the
    // journal names there, landed: that write replaced a note (so the path held one until a
    // removal), is not known to have missed, and left no file beside the path still to be put in
    // place. Its ledger entry then becomes the version written, as for a note that still holds
    // it, and the removal is weighed as one of that version (a rename is a removal and a new note).
    bool removedSince(const NotesEvent& event, const std::string& path, const NoteWriteJournal::Entry& last,
                      const NoteVersion* held);
    // The ledger entry for a note that holds the text `entry` names, or the user's edit of it: the
    // version it was made from, or where this device's lane holds the merge it published, that.
    NoteVersion recognised(const std::string& recordId, const NoteWriteJournal::Entry& entry);
    bool cutShort_ = false;
    bool recognised_ = false;
    // Whether an incoming visit of the record now would find it in step: its text is the
    // ledger's version, or without a text the ledger holds no entry for it.
    bool inStep(const std::string& id);
    // The versions of one record, `versionsOf_`, from every lane and from this device's lane
    // (none until asked for): only the record being weighed, as each version holds its text and
    // a pass that weighs every note would otherwise hold every text of every note to its end.
    std::string versionsOf_;
    std::optional<std::vector<NoteVersion>> allVersions_;
    std::optional<std::vector<NoteVersion>> ownVersions_;
    // The forgotten versions, read when first asked for; null when there are none.
    std::optional<std::shared_ptr<NoteLedger>> forgotten_;
    std::unordered_set<std::string> settled_;
    NoteSync& sync_;
    sharing::sync::SyncEngine& engine_;
    NoteCheck mode_;
    const EventsById& events_;
    std::shared_ptr<NoteLedger> ledger_;
    sharing::sync::SyncState begun_;
    std::optional<std::vector<std::string>> deleted_;
    std::function<bool(const std::string&)> isDeleted_;
    EventNotesStore::PassScope scope_;
    EventNotesStore::GroupedClaims claims_;
    NoteSyncSummary summary_;
    bool committed_ = false;
    // One for every note an incoming pass writes, so kept small: the address is made again from
    // the event's id and the path, and the record id from the address, when needed; the notes of
    // an event written in turn share its NotesEvent, and an entry before (rare on a first pass)
    // is held apart. Kept in blocks of a few, so that the list neither has room to spare nor is
    // held twice over while it grows.
    struct WrittenEvent {
      std::string id;  // as the note's address has it
      NotesEvent event;
    };
    struct Written {
      std::string path;
      std::shared_ptr<const WrittenEvent> event;
      // The text written, by its SHA-256 digest: what a read back is checked against.
      std::array<std::uint8_t, 32> body;
      std::unique_ptr<const NoteVersion> before;  // null: no entry
      NoteAddress address() const { return {event->id, path}; }
    };
    std::deque<Written> written_;
  };
  struct Visit {
    NoteAddress address;
    std::string id;
    NotesEvent event;
    std::optional<std::string> local;
    std::optional<NoteVersion> entry;
    NoteCheck mode = NoteCheck::INCOMING;
    // What the decision was weighed against, where not the ledger's version as it stands: told
    // with the rule wherever the pass says what it did.
    enum class Against {
      Ledger,
      Earlier,
      NoVersion,
      Forgotten,
      SharedSince,
      OverOwnRemoval
    } against = Against::Ledger;
  };
  // Whether `local`, a note's text where the ledger holds no entry for it, is the user's edit of
  // `forgotten`, its version last in step before the ledger was forgotten (a vault and its notes
  // folder that came back together from a backup, typed into before the first run): a text no
  // version of the note had (`held`), that lies nearer, by lines changed, to the forgotten version
  // than to any other. One nearer to another version, or one that is a version, is a copy that
  // came back stale, perhaps edited since: weighed against the forgotten version, it would drop
  // the lines that version added; so it is weighed as without a version in step.
  bool editedSince(const NoteVersion& forgotten, const std::string& local,
                   const std::vector<NoteVersion>* held) const;
  // Whether a note's text now (`text`, of fingerprint `fingerprint`) comes from the write `entry`
  // names: it is the text written, or an edit of it, which the user made since, that lies nearer,
  // by lines changed, to the text written than to the text that write replaced. A note that lies
  // no nearer (the write never landed, and the user edited the text before it) is not taken for
  // one: weighed against the version the write was made from, its edit would undo every line that
  // version brought.
  static bool writtenUnder(const NoteWriteJournal::Entry& entry, const std::string& text,
                           const std::string& fingerprint);
  // This device's latest version of the note on its own lane (or kept from it) that was made from
  // `inStep` (it descends from it) and lost the record to `present`, a version made without it
  // (which does not descend from it); nothing otherwise. `inStep` is the version in step for the note:
  // the ledger's entry, or where the ledger was forgotten, the forgotten version. The rule: where
  // the local text is still `inStep`, the full check weighs this version as the one in step (the
  // local text, unchanged), so that it is merged with the record's or kept beside it, never
  // dropped; an incoming pass leaves such a note alone. In normal use there is no such version,
  // as a version shared becomes the ledger's entry: only a ledger that went back (a vault, and
  // maybe its notes folder, come back from copies taken before this device shared it) holds an
  // older one, and then the version shared is in no folder, and a partner version stamped later
  // wins the record over it. The ordinary habits do not meet it: an undo back to an older text is
  // a newer own version that is the ledger's own; a record's version written into the folder is
  // the ledger's entry, and this device's earlier version does not descend from it; a crash
  // between sharing and keeping the ledger leaves the local text the version shared, not the
  // ledger's.
  std::optional<NoteVersion> sharedSince(Run& run, const std::string& recordId, const NoteVersion& inStep,
                                         const NoteVersion& present) const;
  // How the pass tells what it did with a note and why: a debug line for each action, and a
  // warning for a conflict copy.
  static std::string why(const Visit& visit, const NoteDecision& decision);
  void tellDone(const Visit& visit, const NoteDecision& decision) const;
  // Carries out the visit's decision and keeps its ledger entry; false where it did not go through.
  bool act(sharing::sync::SyncEngine& engine, const Visit& visit, const NoteDecision& decision,
           NoteLedger& ledger, NoteSyncSummary& summary, Run& run);
  void visit(sharing::sync::SyncEngine& engine, NoteCheck mode, const NoteAddress& address,
             const models::EventSeries& series, NoteLedger& ledger,
             const std::function<bool(const std::string&)>& isDeleted, NoteSyncSummary& summary, Run& run);
  // The version a visit decides from, where the ledger's version may be one of ours that the
  // remote version has not agreed to.
  struct DecideFrom {
    enum class State {
      Ledger,     // the ledger's version stands
      Earlier,    // `earlier`, the version before ours that the remote one may have seen
      NoVersion,  // none in step: the remote one may have seen no version of ours at all
    };
    State state = State::Ledger;
    NoteVersion earlier;  // `Earlier` only
    static DecideFrom ledger() { return {}; }
    static DecideFrom before(NoteVersion earlier) { return {State::Earlier, std::move(earlier)}; }
    static DecideFrom noVersion() { return {State::NoVersion, {}}; }
  };
  // The unagreed published version: a version of ours in the ledger counts as agreed unless the
  // remote version, followed back through the versions the lanes hold, leads to a version ours
  // was made from, or to none. Then the note is decided from that version, or from none, so that
  // a remote edit made without seeing ours is merged with ours or kept beside it, never taken as
  // a later edit of ours over it. A removal names no version: the stamps decide it.
  DecideFrom unagreed(Run& run, const Visit& visit, const RemoteNote::Variant& remote);
  // Where `record`'s tombstone is this device's own removal, recorded, or a later one above it,
  // the edit of the note it had not taken in when it made it: the latest version a lane holds
  // that was not held then, and that its author did not remove from its note, with its text,
  // where there is one (the others it had not taken merged into it); nothing otherwise.
  // `present`: the record's version, where it was written again since; a version it is, or
  // descends from, was taken in already.
  std::optional<NoteVersion> unseenByOwnRemoval(Run& run, const sharing::sync::SharedRecord& record,
                                                const NoteVersion* present);
  // What to do with `unseen`, that edit: where the note is gone here and its record too, it is
  // written and shared again as it is; where the record was written again since, merged into it
  // against the version the edit was made from. A note here that is no version of it is weighed
  // against it as against a concurrent edit.
  // `entry`: the ledger's, kept where nothing is to be done.
  NoteDecision keptOverOwnRemoval(NoteCheck mode, const Visit& visit, const NoteVersion* entry,
                                  const NoteVersion& unseen, const RemoteNote::Variant& remote,
                                  const Descent& descent) const;
  // The changes `publish` appends for the note.
  sharing::sync::FieldChanges changesFor(const sharing::sync::SyncEngine& engine, const NoteAddress& address,
                                         const std::string& body, const std::string& madeFrom) const;
  // Whether publishing `body` at `address` fits in one envelope (`SyncEngine::fits`); where it
  // does not, the visit's note is skipped: counted, named in a warning, left as it is.
  bool carries(const sharing::sync::SyncEngine& engine, const Visit& visit, const NoteAddress& address,
               const std::string& body, const std::string& madeFrom, NoteSyncSummary& summary);
  // Carries out the action; false when it did not go through and the entry must stay.
  bool carryOut(sharing::sync::SyncEngine& engine, const Visit& visit, const NoteDecision& decision,
                NoteLedger& ledger, NoteSyncSummary& summary);
  // The local text now as its user left it, or the reason it cannot be had; within a pass
  // through the event's folder found earlier in it (`EventNotesStore::readAt`). `Saving`: a save
  // goes on in it, and the note is left for a later run: not merged, published, written over or
  // removed, its ledger entry as it was.
  // `NotANote`: what is there is no note at all (`NotesDocument::notANote`), which `notANote`
  // then tells.
  enum class Local { Read, Unreadable, Saving, TooLarge, NotANote };
  Local localText(const NotesEvent& event, const std::string& path, std::optional<std::string>& out,
                  std::optional<NotesDocument::NotANote>& notANote);
  bool stillLocal(const Visit& visit);
  // Whether a read of the note now (`EventNotesStore::readFrom`) gives the local text the visit
  // read.
  static bool sameLocal(const Visit& visit, EventNotesStore::Reading read, const std::string& text);
  // `EventNotesStore::writeUnchanged` of the note, only while it holds the local text the visit
  // read, as `stillLocal` tells (warned of when not); false when it was not written.
  // `base`: the text of the version `text` was made from, which the journal keeps; null: not
  // kept there.
  bool writeIfStillLocal(const Visit& visit, const std::string& text, const std::string* base,
                         NotesLocation::WriteSyncs syncs, const std::function<bool()>& failed);

  std::shared_ptr<EventNotesStore> store_;
  LedgerFactory ledgers_;
  EventProvider events_;
  Fingerprint fingerprint_;
  // Stands for `fingerprint_` in what ledgers remember of it; never given to another sync.
  std::uint64_t fingerprintId_;
  std::shared_ptr<NoteAudience> audience_;
  std::shared_ptr<NotePrivacy> privacy_;
  Warn warn_;
  std::shared_ptr<OwnRemovals> removals_ = std::make_shared<OwnRemovals>();
  std::unique_ptr<NoteWriteJournal> journal_;
  std::string journalCalendar_;  // the calendar of the pass under way
  // Whether, for the pass under way, the location makes the journal durable just before each
  // note written takes its name, its new text whole beside it; else it is made so before the write.
  bool journalBeforeNaming_ = false;
  // What was last told of the journal's damage, so that a file read again as it was is not told again.
  std::optional<std::string> journalTold_;
  bool removalsTold_ = false;  // the damage of `removals_`, told once
  // What was told of each calendar's ledger found damaged, as last told.
  std::map<std::string, std::optional<std::string>> ledgersTold_;
  // Warns of a file of the program's own, and keeps the text for `takeOwnFileNotices`.
  void tellOwnFile(const std::string& text);
  std::vector<std::string> ownFileNotices_;
  std::stop_token stop_;

  // What `passChanged` knows since its last pass with `engine`, the engine's state mark then:
  // the notes whose last visit left them out of step, and those of events the pass could not
  // visit them for, by event id.
  struct Tracked {
    const sharing::sync::SyncEngine* engine = nullptr;
    std::uint64_t mark = 0;
    std::unordered_set<std::string> unsettled;
    std::unordered_map<std::string, std::unordered_set<std::string>> waiting;
  };
  enum class Settled { Yes, No, NoEvent };
  void track(const sharing::sync::SyncEngine& engine, const NoteAddress& address, const std::string& id,
             Settled settled);
  std::optional<Tracked> tracked_;
  // The notes a visit left because a save was going on in them, by record id, until a visit of
  // a check reads them: the save told the watch of itself once, in the check that left them, so
  // the narrow check that follows visits them whatever the watch names.
  std::unordered_set<std::string> saving_;
  // The files found at note paths that are no note at all, or at paths that are not UTF-8, by
  // record id, with the version each was named at in a warning: named once, and again only once
  // it changed.
  std::unordered_map<std::string, std::string> notNotes_;
  // Names each folder of "Events" that carries the claim of an event whose folder is another
  // (`found`: the name of each event's folder, by id): a copy of an event's folder, claim file
  // and all, whose notes no lookup reaches; and each that carries no claim, holds notes and
  // was taken by no event. Answers how many notes such folders hold.
  std::int32_t nameClaimCopies(const std::unordered_map<std::string, std::string>& found);
  // The copies named, each as its name, its event and the name of the event's folder: named
  // again only once it was gone at a full check.
  std::unordered_set<std::string> toldCopies_;
  // The notes of copies the last full check found, counted as skipped by every check until the
  // next full one, which any change to a copy brings about.
  std::int32_t copiedNotes_ = 0;

  // Which "Events" the notes are in step with. Once it forgot the ledger, every pass and check
  // after walks whole.
  NotesFolderGuard guard_;

  // Lists the event's folder and visits its notes as the full check does; `paths` is left
  // with the listed note paths, sorted.
  void checkEventFolder(Run& run, const models::EventSeries& series,
                        const std::shared_ptr<NotesFolder>& folder, std::vector<std::string>& paths);
  // The events by id as last made, with the list they were made from and their ids and titles.
  struct KnownEvents {
    std::shared_ptr<const SeriesList> list;
    EventsById byId;
    std::vector<std::pair<std::string, std::string>> titles;
  };
  std::shared_ptr<const KnownEvents> knownEvents();
  std::shared_ptr<const KnownEvents> known_;
  // What the last full or narrow check with `engine` went by: the shared events by id and
  // title, and the migrations the store had run.
  struct Checked {
    const sharing::sync::SyncEngine* engine = nullptr;
    std::shared_ptr<const KnownEvents> events;  // their ids and titles are what is compared
    std::uint64_t migrations = 0;
    // A narrow check walked "Events" since the full check and found the watch told of every
    // change below it (`NotesLocation::watchable`), so the next looks at what was named only.
    bool walked = false;
  };
  static std::vector<std::pair<std::string, std::string>> titles(const EventsById& events);
  std::optional<Checked> checked_;
  // The index brought up to `state` at `mark`: from the ids changed since, or rebuilt.
  void indexUpTo(sharing::sync::SyncEngine& engine, const sharing::sync::SyncState& state, std::uint64_t mark,
                 const std::optional<std::vector<std::string>>& changed);
  std::optional<NoteIndex> index_;
};

}  // namespace vostrelle::notes
