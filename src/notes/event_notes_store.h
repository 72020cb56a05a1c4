// `EventNotesStore`: one folder of notes per shared event under the tree's "Events" folder,
// named after the event's title and found by a hidden claim file naming the event's id, so
// that users may rename folders and titles may change without notes getting lost. The store
// finds, claims, renames, creates and merges event folders and reads and writes the notes in
// them.
//
// Note paths come from peers. A path is used only when every component is a safe single name
// (`isSafeNotePath`), and never names the claim file, so nothing is ever read or written
// outside the event's folder.
//
// No note is lost by moving or merging folders: a document leaves its source only once its copy
// read back the same, and what could not be copied (a link, say) stays where it was. A folder
// being copied into is claimed before anything goes in, so a copy stopped part-way never leaves
// an unclaimed folder that another event would adopt, and one that fails is taken back, the old
// folder staying the event's. Two folders claimed by one event, as such
// a stop leaves them, are merged at that event's next lookup.
//
// Which of several folders carrying an event's claim is the event's is told by what each folder
// is: the store records the folders it finds, claims or makes for each event
// (`EventFolderRecord`), and a folder carrying the claim that is none of them is a copy the user
// made, left alone whatever its name, before and after a restart, until its notes are moved.
// Only the event's own folders are merged. Where nothing is recorded for the event, or none of
// those recorded is there any more, or the back end cannot tell folders apart, the claim alone
// decides, as it did before anything was recorded.
//
// What the store remembers of event folders is one `EventFolderLookups`: the name each event's
// folder was last found under, and within a pass (`PassScope`) the folder found for each event,
// held open, and an index of "Events". A lookup gives the folder found before only while a
// lookup afresh would give that very folder; reads go through it held open under the same
// condition.
//
// Used by one thread at a time (its memory is unguarded). `migrationLock` is process-wide and
// taken only, without waiting, by the layout migration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/event_series.h"
#include "notes/event_folder_lookups.h"
#include "notes/event_folder_record.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

// An event as the notes vault sees it.
struct NotesEvent {
  std::optional<std::string> id;
  std::string title;
  friend bool operator==(const NotesEvent&, const NotesEvent&) = default;
};

using SeriesList = std::vector<std::shared_ptr<const models::EventSeries>>;

class EventNotesStore {
 public:
  static constexpr std::string_view kClaimFile = ".vostrelle-event";
  static constexpr std::string_view kClaimPrefix = "event_id:";
  // The claim of an id that the plain line would not give back (white space at either end,
  // a line break inside, empty): the id as a JSON string.
  static constexpr std::string_view kClaimJsonPrefix = "event_id_json:";

  using Warn = std::function<void(const std::string&)>;

  // `warn` hears of what the store had to work around (by default the sharing log).
  explicit EventNotesStore(std::shared_ptr<NotesLocation> location, Warn warn = nullptr);

  static std::mutex& migrationLock();

  // While one lives, lookups and reads re-use what the pass found (see above) as long as it is
  // still what a lookup afresh would find; all of it is let go at its end. Nests.
  class PassScope {
   public:
    explicit PassScope(EventNotesStore& store);
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

   private:
    EventNotesStore& store_;
    bool opened_;
  };

  // While one lives, the claims of the folders that lookups take and writes make become durable
  // with the location's next `syncWrites` (`NotesLocation::WriteSyncs::Grouped`), which its
  // holder makes at its end. Claims of folders a move or merge copies into are durable at once
  // all the same, as notes go into a folder only once it is durably claimed. Nests.
  class GroupedClaims {
   public:
    explicit GroupedClaims(EventNotesStore& store);
    ~GroupedClaims();
    GroupedClaims(const GroupedClaims&) = delete;
    GroupedClaims& operator=(const GroupedClaims&) = delete;

   private:
    EventNotesStore& store_;
    bool opened_;
  };

  std::shared_ptr<NotesFolder> findEventFolder(const NotesEvent& event);
  // The text of the document `documentAt` without templates would give, for reading: within a
  // pass through the folder found before while it checks out. `text` is set only for `Read`.
  // `settled`: read as its user left it (`NotesDocument::readSettled`); `Saving` while a save
  // still goes on in it.
  // `TooLarge`: larger than a note is read at (`NotesLayout::kMostNoteBytes`), and not read.
  // `notANote`, where given, is set for an `Unreadable` note that is no note at all
  // (`NotesDocument::notANote`), and cleared otherwise.
  enum class Reading { Read, Missing, Unreadable, Saving, TooLarge };
  Reading readAt(const NotesEvent& event, const std::string& path, std::string& text, bool settled = false,
                 std::optional<NotesDocument::NotANote>* notANote = nullptr);
  // Whether the folder this pass found for the event is still what a lookup would find
  // (`findEventFolder`); where the folder held cannot tell, it is looked up again.
  bool stillFound(const NotesEvent& event);
  // Whether the note at `path` of the event is the document a staged write put there, still
  // as written (`NotesFolder::placedAsWritten`), in the folder this pass found for the event,
  // which the caller tells is still the event's by `stillFound` before and after; false also
  // where that is not told so cheaply. Asked once for each.
  bool placedAsWritten(const NotesEvent& event, const std::string& path) const;
  // The same for a document had otherwise (none: missing).
  static Reading readFrom(const std::shared_ptr<NotesDocument>& document, std::string& text,
                          bool settled = false, std::optional<NotesDocument::NotANote>* notANote = nullptr);
  // `NotesFolder::list` of the folder `findEventFolder` gave for the event: within a pass
  // through the folder held for it while that checks out.
  void list(const NotesEvent& event, const std::shared_ptr<NotesFolder>& folder,
            std::vector<std::shared_ptr<NotesDocument>>& documents,
            std::vector<std::shared_ptr<NotesFolder>>& folders);
  // Whether a note that a read found missing at `path` of the event is surely not there: no
  // folder it could be in is there but unreadable, neither "Events", nor a folder of it (whose
  // claim, unread, may name the event), nor a folder on the way to the note; and none of them,
  // nor the note itself, is a link leading out of the notes folder, which is not followed and so
  // is as unreadable. Within a pass the folders of "Events" are looked over once.
  bool surelyMissing(const NotesEvent& event, const std::string& path);
  // Whether anything at all is at `path` of the event (a document, a folder, a link to nothing),
  // so that a new note cannot be written there. A path that is not safe counts as taken.
  bool occupied(const NotesEvent& event, const std::string& path);
  // Null for a path that is not safe (see above).
  std::shared_ptr<NotesDocument> documentAt(const NotesEvent& event, const std::string& path,
                                            bool preferTemplates);
  // Writes a note the caller read before, only while `unchanged` takes what a read of it now
  // gives (as `readFrom` of `documentAt` without templates would) for what it read then, making,
  // claiming and merging the event's folder as needed: the event's folder is looked up once for
  // that read and the write, and a note found missing is written as new without looking at its
  // path again; a note a save goes on in counts as changed. `Written` when the document then
  // reads back with exactly `text`; `Changed`: nothing was written; `Failed` when the path is not
  // safe or anything could not be made or written. `syncs`: how the note becomes durable (see
  // NotesLocation); folders made on the way are durable at once, and their claims too but within
  // `GroupedClaims`. A staged note is at its path only after the location's `syncWrites`, and it
  // is for the caller to read it back there.
  enum class Writing { Written, Changed, Failed };
  using Unchanged = std::function<bool(Reading, std::string&)>;
  Writing writeUnchanged(const NotesEvent& event, const std::string& path, const Unchanged& unchanged,
                         const std::string& text, NotesLocation::WriteSyncs syncs);

  static std::optional<std::string> idIn(const NotesFolder& folder);
  void claim(NotesFolder& folder, const std::string& id);
  std::shared_ptr<NotesFolder> folderOf(const std::shared_ptr<NotesFolder>& events, const std::string& id,
                                        const std::string& title);
  std::shared_ptr<NotesFolder> unclaimedFolderNamed(const std::shared_ptr<NotesFolder>& events,
                                                    const std::string& title);

  // Migrates the old bucket layout when one is there (see vault_migration.h). True when the
  // notes sync may go on.
  bool migrateIfNeeded(const SeriesList& series);
  // The same, asking for the series only when a migration needs them.
  bool migrateIfNeededWith(const std::function<SeriesList()>& series);

  // The id a claim text names, or none.
  static std::optional<std::string> parseClaim(std::string_view text);
  static std::string claimText(const std::string& id);
  // Whether a note path may be used: safe, and not the claim file.
  static bool usablePath(std::string_view path);

  // Records the event folders in `record` from now on (by default they are recorded in memory).
  void recordFoldersIn(std::shared_ptr<EventFolderRecord> record);
  // The events whose recorded folders are all gone and whose place another folder took (one that
  // carries the claim, or one of the title without a claim), each with that folder's name: told
  // once each, at the lookup that found it. Such a folder is not what the event's notes were in
  // step with; it is recorded as the event's only at `takePlaces`, which the holder calls once
  // what it did on that account is durable (`settled`), or, where that was cut short, with
  // `settled` false, so that the next lookup finds and tells it again.
  std::vector<std::pair<std::string, std::string>> newPlacesTaken();
  void takePlaces(bool settled);
  // What is wrong with the record of event folders, once (`EventFolderRecord::damage`): until it
  // reads again, the claim alone tells each event's folder.
  std::optional<std::string> recordDamage(bool missed) { return record_->damage(missed); }

  // How many times a migration ran in this store's folder.
  std::uint64_t migrations() const { return migrations_; }
  NotesLocation& location() { return *location_; }
  void warn(const std::string& message) const { warn_(message); }

 private:
  // The event's folder under its title: renamed in one step where the back end can, else copied
  // (see above); where it cannot move, the folder it was.
  std::shared_ptr<NotesFolder> moveToTitle(const std::shared_ptr<NotesFolder>& events,
                                           const std::shared_ptr<NotesFolder>& from, const std::string& id,
                                           const std::string& title);
  // Merges every folder claimed by the id into one, kept: the first with a description, else
  // the one named `preferred`, else the first. A note of another folder that differs from the
  // kept one's goes beside it as a conflict copy, so no text is dropped.
  std::shared_ptr<NotesFolder> mergeClaimed(const std::shared_ptr<NotesFolder>& events,
                                            const std::string& preferred, const std::string& id);
  // A document moved out of a folder: its path and the text its copy holds.
  struct Moved {
    std::string path;
    std::string text;
  };
  // Takes out of a folder what a copy moved: a document only while it still holds the text its
  // copy holds (one edited since is the user's newer text), a folder only once empty, and the
  // claim, when it is `id`'s, only last and only when `all` moved, so that a stop before leaves
  // the folder still claimed. True when the folder is gone.
  bool removeMoved(const std::shared_ptr<NotesFolder>& folder, const std::string& id,
                   const std::vector<Moved>& moved, std::vector<std::vector<std::string>> folders, bool all);
  // Removes a folder that holds nothing but an empty claim file, as a copy stopped before it
  // began leaves one. True when it is gone.
  bool vacate(const std::shared_ptr<NotesFolder>& folder);
  // Whether `folder`, claimed by `id`, is one of the event's recorded folders: Unknown where
  // none is recorded for the event or the folder's identity cannot be told.
  enum class Own { Yes, No, Unknown };
  Own ownership(const NotesFolder& folder, const std::string& id);
  // Records the folder a lookup gives for the event as its own, unless it is already.
  void recordFound(const NotesFolder& folder, const std::string& id);
  // Notes that the folder `name` took the event's place (`newPlacesTaken`).
  void tookPlace(const std::string& id, const std::string& name);
  // Records a folder the store made or took for the event beside the others, at once when
  // `now`, as notes are moved into it next; not for an event whose place was taken, until
  // `takePlaces`.
  void recordAlso(const NotesFolder& folder, const std::string& id, bool now);
  // Once per store: notes the ids claimed by more than one of their own folders.
  void findDuplicates(const NotesFolder& events);
  bool nameTaken(const NotesFolder& events, const std::string& name) const;
  // `surelyMissing` below the event's folder found (none: the event has none).
  static bool surelyMissingIn(std::shared_ptr<NotesFolder> folder, const std::string& path);

  // The event's folder made for a write, where a lookup found none; null when it cannot be.
  std::shared_ptr<NotesFolder> makeEventFolder(const NotesEvent& event);
  // The note's document there written over, then read back; `current`, where given, is what
  // it was just read to hold (`NotesDocument::writeOver`).
  bool writeOver(const std::shared_ptr<NotesDocument>& document, const std::string& text,
                 NotesLocation::WriteSyncs syncs, const std::string* current = nullptr);
  // The note written at `path` below the event's folder, where the caller just found no document
  // (`writeNewDocument`), the folders on the way made.
  bool writeNew(const std::shared_ptr<NotesFolder>& folder, const std::string& path, const std::string& text,
                NotesLocation::WriteSyncs syncs);
  // `claim` of a folder a lookup takes or a write makes: grouped within `GroupedClaims`.
  void claimFound(NotesFolder& folder, const std::string& id);
  std::shared_ptr<NotesFolder> lookUp(const NotesEvent& event);
  // The folder held for the event in this pass, when `folder` is the one it was held as.
  std::shared_ptr<HeldNotesFolder> heldAs(const NotesEvent& event,
                                          const std::shared_ptr<NotesFolder>& folder) const;
  // The folder found earlier in this pass, when a lookup now would give that very folder.
  std::shared_ptr<NotesFolder> foundAgain(const NotesEvent& event) const;
  // Holds the found folder when its claim, read through the held folder, names the event.
  void hold(const std::string& id, EventFolderLookups::Found& found);
  // Whether `folder`, a folder of "Events", is claimed by `id`. Within a pass the claim is read
  // through a hold of the folder: `held` where given, which was taken through the held "Events"
  // folder `heldEvents`; else one taken through `heldEvents` by the folder's single name, as a
  // lookup by name takes it, where that is given; else the folder's own. A claim read through a
  // hold is learnt by its stamp for the pass's searches, and one naming `id` leaves its hold for
  // the lookup under way to answer with. Outside a pass, and where a hold cannot tell, the claim
  // is read by the folder's path. False also where the folder is not there.
  bool claimedBy(const std::shared_ptr<NotesFolder>& folder, const std::string& id,
                 const std::shared_ptr<HeldNotesFolder>& heldEvents = nullptr,
                 std::shared_ptr<HeldNotesFolder> held = nullptr);
  // The location's events folder; within a pass the one the memory's index holds.
  std::shared_ptr<NotesFolder> eventsFolder();
  // Whether a search for `id`'s folder in this pass passes over the folder unread: by its claim
  // file's stamp now, it has none, or one read earlier in the pass that names another id or none.
  bool claimedElsewhere(const NotesFolder& folder, const std::string& id) const;
  // Visits, in listing order, the folders of `events` that a search for `id`'s folder does not
  // pass over until `visit` answers false: within a pass through the index, when `events` is
  // the "Events" folder held for it.
  void eachUnpassed(const std::shared_ptr<NotesFolder>& events, const std::string& id,
                    const std::function<bool(const std::shared_ptr<NotesFolder>&)>& visit);

  std::shared_ptr<NotesLocation> location_;
  Warn warn_;
  EventFolderLookups lookups_;
  std::shared_ptr<EventFolderRecord> record_ = std::make_shared<EventFolderRecord>();
  // The folder `folderOf` answered last is one recorded as the event's own.
  bool answeredOwn_ = false;
  // Ids claimed by more than one folder, not merged yet: found once per store, and again
  // wherever a move or merge leaves a second folder claimed, so each is merged at its next
  // lookup.
  bool duplicatesFound_ = false;
  std::unordered_set<std::string> duplicated_;
  // Ids whose folder a copy could not move: copying every note again at each lookup would cost
  // more than keeping the old name.
  std::unordered_set<std::string> unmovable_;
  std::unordered_set<std::string> keptApart_;  // ids warned of a folder not merged
  // The ids whose place a folder took, until `takePlaces`; those not told yet, with the name.
  std::unordered_set<std::string> placesTaken_;
  std::vector<std::pair<std::string, std::string>> newPlaces_;
  bool claimsGrouped_ = false;
  std::uint64_t migrations_ = 0;
};

// The document at a relative path below `folder`, or null.
std::shared_ptr<NotesDocument> documentIn(const std::shared_ptr<NotesFolder>& folder,
                                          const std::string& path);

// Copies the document at `path` below `from` into `to`, keeping its relative path, and reads it
// back. True when the copy holds exactly the source's contents; false when the source cannot
// be read faithfully or the copy did not land.
bool copyDocument(const NotesDocument& source, const std::shared_ptr<NotesFolder>& to,
                  const std::string& path);

}  // namespace vostrelle::notes
