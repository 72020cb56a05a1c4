// `EventFolderLookups`: what the lookups of an `EventNotesStore` found of the folders of "Events", in
// one place, so that a lookup is answered from what is remembered only where a lookup afresh
// would give the very same folder.
//
// For each event id (`Event`):
// - the name its folder was last found or made under, kept for the store's life. A hint only:
//   every use tests it against the folder's claim, so a stale name costs one look and is then
//   dropped;
// - within a pass, the folder a lookup found for the event's title (`Found`), held open for
//   reading while among the `kMaxHeld` read most recently, and the hold through which the
//   lookup under way read the event's claim (`ClaimRead`), which becomes the found folder's.
// Within a pass, also the index of "Events" (`EventsIndex`): the "Events" folder held, its
// folders with their claims' stamps, and each claim read in the pass by the stamp its file had.
//
// Everything but the names is let go at the end of the pass (`endPass`).
//
// Not thread-safe: used by its store's one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "notes/notes_tree.h"

namespace vostrelle::notes {

class EventFolderLookups {
 public:
  // An event's folder as a lookup in this pass found it for the title as given. While `held`
  // is in place (its entry and claim file unchanged), `through` is still where the path of
  // "Events" leads and the name is `settled`, looking the folder up again would give this very
  // folder, so it is given again and read through `held` without another lookup.
  struct Found {
    std::string title;
    std::shared_ptr<NotesFolder> folder;
    std::shared_ptr<HeldNotesFolder> held;
    bool holdTried = false;
    // The held "Events" folder `held` was looked up in by its name; none when held otherwise.
    std::shared_ptr<HeldNotesFolder> through;
    // Its name is the one a lookup keeps (the title, or the title numbered).
    bool settled = false;
  };

  // The hold through which the lookup under way read a claim naming its event: the folder
  // found is held by it, rather than opened again.
  struct ClaimRead {
    std::shared_ptr<NotesFolder> folder;
    std::shared_ptr<HeldNotesFolder> held;
    std::shared_ptr<HeldNotesFolder> through;
  };

  struct StampHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view stamp) const { return std::hash<std::string_view>{}(stamp); }
  };
  // Within a pass, the index of "Events" by which a lookup finds the folders a claim names.
  // `events` is the "Events" folder its path leads to: held there, it is looked up again only
  // when the path comes to lead elsewhere. A claim read in the pass is kept by the stamp its
  // file had then (`claims`): a file that stamps the same is that very file unchanged, so a
  // search passes over it unread when it names another event. `entries` are the folders in
  // `events` with their claims' stamps: while its change log is whole (`Watched`) every change
  // it told was looked at again, so they are what a listing now would give; else (`Afresh`)
  // they are listed again at each search.
  struct EventsIndex {
    std::shared_ptr<NotesFolder> events;
    std::shared_ptr<HeldNotesFolder> held;  // null where the back end cannot hold it
    bool seen = false;                      // an "Events" folder was there earlier in the pass
    enum class Listed { No, Watched, Afresh } listed = Listed::No;
    struct Entry {
      bool byPath = false;                    // a link: only its path tells about it
      std::optional<std::string> claimStamp;  // empty: no claim file; none: cannot be stamped
      enum class Claim { Unread, Named, None } claim = Claim::Unread;
      std::string id;  // for `Named`
    };
    std::unordered_map<std::string, Entry> entries;
    // Exactly the entries whose claim is `Unread`, and those `Named` for each id: a search
    // reads the former and the latter of its id, never the whole listing.
    std::unordered_set<std::string> unread;
    std::unordered_map<std::string, std::unordered_set<std::string>> named;
    std::unordered_map<std::string, std::optional<std::string>, StampHash, std::equal_to<>> claims;
  };

  // Each held folder keeps descriptors open, so only the most recently read few stay held.
  static constexpr std::size_t kMaxHeld = 8;

  // --- names, for the store's life ---
  std::optional<std::string> name(const std::string& id) const;
  void setName(const std::string& id, std::string name);
  void forgetName(const std::string& id);
  // Every name, as after the folders were laid out anew.
  void forgetNames();

  // --- the pass ---
  bool inPass() const { return pass_.has_value(); }
  // False when a pass is under way already: passes nest, the outermost one counts.
  bool beginPass();
  void endPass();

  // The folder found for the event in this pass, whatever the title; null outside a pass.
  Found* found(const std::string& id);
  const Found* found(const std::string& id) const;
  // Remembers the folder a lookup found for the event under `title`, held by the hold through
  // which the lookup read its claim when that was this very folder's (else not held yet).
  Found& remember(const std::string& id, const std::string& title,
                  const std::shared_ptr<NotesFolder>& folder);
  // The lookup under way for the event read its claim through this hold (see `ClaimRead`).
  void claimRead(const std::string& id, ClaimRead read);
  void forgetClaimRead(const std::string& id);
  // Counts a new hold, letting go of the oldest beyond kMaxHeld.
  void track(const std::string& id);

  // --- the index of "Events", within a pass ---
  EventsIndex& index() { return pass_->index; }
  const EventsIndex& index() const { return pass_->index; }
  // The held "Events" folder of the index, when `events` is the one it holds.
  std::shared_ptr<HeldNotesFolder> heldEvents(const std::shared_ptr<NotesFolder>& events) const;
  // The index on another "Events" folder, or none: the claims read stay known by their stamps.
  void indexAnew(std::shared_ptr<NotesFolder> events);
  // A claim read in the pass: what it names, by the stamp its file had when held.
  void learnClaim(const std::string& stamp, std::optional<std::string> named);
  // Whether a search for `id`'s folder in this pass passes over a folder unread by the stamp of
  // its claim file (none: the back end cannot tell): it has none, or one read earlier in the
  // pass that names another id or none.
  bool passesOver(std::optional<std::string_view> stamp, const std::string& id) const;
  // The index's entries brought up to date or listed afresh, each folder's document
  // `claimFile` stamped; false where they cannot be listed.
  bool indexed(const std::string& claimFile);
  // The entry's claim, from what the claims read tell of its stamp.
  EventsIndex::Entry::Claim learn(const std::string& name);

  // Within a pass: whether every folder of "Events" was readable when looked over.
  std::optional<bool>& eventsReadable() { return pass_->eventsReadable; }

 private:
  struct Event {
    std::optional<std::string> name;
    std::optional<Found> found;  // only within a pass
    ClaimRead claimRead;         // only during a lookup
  };
  struct Pass {
    EventsIndex index;
    std::deque<std::string> heldOrder;  // ids of held folders, oldest first
    std::optional<bool> eventsReadable;
  };

  void dropEntry(const std::string& name);
  void putEntry(const HeldNotesFolder::ScannedFolder& folder);

  std::unordered_map<std::string, Event> events_;
  // The ids whose events may hold what `endPass` lets go (a found folder, a claim read) or hold
  // no name: every event that does is among them, so that a pass's end visits the events it
  // worked on, not every event remembered.
  std::unordered_set<std::string> touched_;
  std::optional<Pass> pass_;
};

}  // namespace vostrelle::notes
