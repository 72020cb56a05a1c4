// `VaultMigration`: moves the notes of the old bucket layout into the current one. Every old
// event folder found in the buckets "Today", "Past" and "Future" (directly, or two levels below
// a year folder) is copied into the folder of the same name directly below "Events", keeping
// its documents' paths (less the old year grouping; a multi-day period's occurrence folders get
// names carrying their end date). Clashing texts end up side by side as conflict copies, and
// the old folder is deleted only once every document was found again, with the same contents,
// in its new place. Emptied year and bucket folders are removed.
//
// What cannot move stays where it is: an old folder whose copies did not all land, and
// documents lying loose in a bucket or year folder, which belong to no event. Neither holds
// back the notes sync: `EventNotesStore::migrateIfNeeded` answers true once a run has moved
// what it could, warns of what was left, and tries again on its next call.
//
// Works through the notes tree interfaces, so alike on disk and in memory. Made afresh by every
// `migrateIfNeeded` call; runs only under `EventNotesStore::migrationLock`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/iso_dates.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

struct VaultMigrationSummary {
  std::int32_t eventFolders = 0;  // old event folders moved completely and deleted
  std::int32_t notes = 0;         // the documents those held, at every depth
  std::int32_t keptBoth = 0;      // conflict copies written while moving them
  std::int32_t leftBehind = 0;    // old event folders that stay where they were

  VaultMigrationSummary& operator+=(const VaultMigrationSummary& other);
  friend bool operator==(const VaultMigrationSummary&, const VaultMigrationSummary&) = default;
  std::string toString() const;
};

class VaultMigration {
 public:
  using OccurrenceEnd =
      std::function<std::optional<models::Date>(const std::string& folderName, const models::Date& start)>;

  struct Placement {
    std::shared_ptr<NotesDocument> document;
    std::vector<std::string> folders;  // below the event folder
    std::string name;
  };

  VaultMigration(std::shared_ptr<NotesFolder> events, OccurrenceEnd occurrenceEnd);

  // The old bucket folders, in the order "Today", "Past", "Future".
  std::vector<std::shared_ptr<NotesFolder>> buckets() const;
  VaultMigrationSummary run();
  std::vector<Placement> placementsOf(const NotesFolder& old, const std::string& name) const;
  VaultMigrationSummary moveEventFolder(const std::shared_ptr<NotesFolder>& old);
  // Whether the buckets hold anything but loose documents: folders a later run may still move.
  bool holdsEventFolders() const;

  const std::shared_ptr<NotesFolder>& events() const { return events_; }

 private:
  std::vector<std::shared_ptr<NotesFolder>> candidatesIn(const NotesFolder& bucket) const;

  std::shared_ptr<NotesFolder> events_;
  OccurrenceEnd occurrenceEnd_;
};

}  // namespace vostrelle::notes
