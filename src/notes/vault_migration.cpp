/*
 * Moves event folders out of the old bucket layout into "Events/<event name>". `buckets` picks the
 * buckets still to migrate, `candidatesIn` lists the event folders in one, and `run` moves each
 * through `moveEventFolder`, then removes year, second-level and bucket folders left empty. A move
 * copies documents newest first, keeps differing texts as conflict copies, and removes the old
 * folder only when every document's exact text is found at its target.
 * `EventNotesStore::migrateIfNeededWith` drives this under a try-lock, working out occurrence ends
 * from time-period series only when asked.
 */
#include "notes/vault_migration.h"

#include <algorithm>
#include <limits>
#include <map>

#include "notes/event_notes_store.h"
#include "notes/notes_layout.h"
#include "notes/vault_layout.h"

namespace vostrelle::notes {

VaultMigrationSummary& VaultMigrationSummary::operator+=(const VaultMigrationSummary& other) {
  eventFolders += other.eventFolders;
  notes += other.notes;
  keptBoth += other.keptBoth;
  leftBehind += other.leftBehind;
  return *this;
}

std::string VaultMigrationSummary::toString() const {
  return "VaultMigrationSummary(eventFolders=" + std::to_string(eventFolders) +
         ", notes=" + std::to_string(notes) + ", keptBoth=" + std::to_string(keptBoth) +
         ", leftBehind=" + std::to_string(leftBehind) + ")";
}

VaultMigration::VaultMigration(std::shared_ptr<NotesFolder> events, OccurrenceEnd occurrenceEnd)
    : events_(std::move(events)), occurrenceEnd_(std::move(occurrenceEnd)) {}

namespace {

bool isEmpty(const NotesFolder& folder) {
  return folder.folders().empty() && folder.documents().empty();
}

}  // namespace

// A bucket is migrated when it lacks the claim file, or when it has the claim file but still holds
// year folders.
std::vector<std::shared_ptr<NotesFolder>> VaultMigration::buckets() const {
  std::vector<std::shared_ptr<NotesFolder>> out;
  for (auto name : NotesLayout::kBuckets) {
    auto bucket = events_->folder(std::string(name));
    if (!bucket) continue;
    bool claimed = bucket->document(std::string(EventNotesStore::kClaimFile)) != nullptr;
    auto children = bucket->folders();
    bool hasYear = std::any_of(children.begin(), children.end(),
                               [](const auto& child) { return NotesLayout::isYear(child->name()); });
    if (!claimed || hasYear) out.push_back(std::move(bucket));
  }
  return out;
}

// Event folders are a bucket's non-year children, plus every folder two levels below a year folder
// (year/<second>/<event>). Documents at those inner levels are not candidates.
std::vector<std::shared_ptr<NotesFolder>> VaultMigration::candidatesIn(const NotesFolder& bucket) const {
  std::vector<std::shared_ptr<NotesFolder>> out;
  for (auto& child : bucket.folders()) {
    if (!NotesLayout::isYear(child->name())) out.push_back(std::move(child));
  }
  for (const auto& year : bucket.folders()) {
    if (!NotesLayout::isYear(year->name())) continue;
    for (const auto& second : year->folders()) {
      for (auto& old : second->folders()) out.push_back(std::move(old));
    }
  }
  return out;
}

// Tells whether any migratable bucket still holds an event folder, as opposed to only stray
// documents.
bool VaultMigration::holdsEventFolders() const {
  auto all = buckets();
  return std::any_of(all.begin(), all.end(),
                     [this](const auto& bucket) { return !candidatesIn(*bucket).empty(); });
}

// Folders that still hold content after the moves are kept, so a later run can retry them.
VaultMigrationSummary VaultMigration::run() {
  VaultMigrationSummary summary;
  for (const auto& bucket : buckets()) {
    for (const auto& old : candidatesIn(*bucket)) summary += moveEventFolder(old);
    for (const auto& year : bucket->folders()) {
      if (!NotesLayout::isYear(year->name())) continue;
      for (const auto& second : year->folders()) {
        if (isEmpty(*second)) second->remove();
      }
      if (isEmpty(*year)) year->remove();
    }
    if (isEmpty(*bucket)) bucket->remove();
  }
  return summary;
}

std::vector<VaultMigration::Placement> VaultMigration::placementsOf(const NotesFolder& old,
                                                                    const std::string& name) const {
  std::vector<Placement> out;
  for (const auto& [path, document] : documentsBelow(old, "")) {
    auto [folders, documentName] = splitNotePath(path);
    // Drops a leading year folder and the level below it, so [<year>, <second>, "2024-03-05 --
    // Tuesday"] becomes ["2024-03-05 -- Tuesday"].
    if (folders.size() >= 3 && NotesLayout::isYear(folders[0]))
      folders.erase(folders.begin(), folders.begin() + 2);
    if (!folders.empty()) {
      auto occurrence = VaultLayout::occurrenceOf(folders[0]);
      // A single-day name (end not after start) is rewritten to the date–date form only when the
      // callback gives a later end. For example, "2024-03-05 -- Tuesday" with a two-day span
      // becomes "2024-03-05 -- 2024-03-07".
      if (occurrence && !(occurrence->end > occurrence->start)) {
        auto end = occurrenceEnd_(name, occurrence->start);
        if (end && *end > occurrence->start) {
          folders[0] = VaultLayout::occurrenceName(occurrence->start, *end, occurrence->variantName);
        }
      }
    }
    out.push_back(Placement{document, std::move(folders), std::move(documentName)});
  }
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  for (std::size_t i = 0; i < out.size(); ++i)
    order.emplace_back(out[i].document->modifiedAtEpochMillis(), i);
  // Newest first, with ties kept in walk order, so the newest text takes a name and older
  // differing texts become conflict copies.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Placement> sorted;
  sorted.reserve(out.size());
  for (const auto& [stamp, index] : order) sorted.push_back(std::move(out[index]));
  return sorted;
}

VaultMigrationSummary VaultMigration::moveEventFolder(const std::shared_ptr<NotesFolder>& old) {
  const VaultMigrationSummary leftBehind{0, 0, 0, 1};
  std::string name = old->name();
  auto target = events_->makeFolder(name);
  // A target that cannot be made leaves the whole folder where it is.
  if (!target) return leftBehind;
  auto placements = placementsOf(*old, name);
  std::int32_t keptBoth = 0;
  bool complete = true;
  for (const auto& p : placements) {
    // A document that cannot be read faithfully can never be checked, so its folder stays.
    auto text = p.document->readExact();
    if (!text) {
      complete = false;
      continue;
    }
    auto folder = makeFolderAt(target, p.folders);
    // A skipped placement is caught by the check below, where `folderAt` finds nothing and the
    // move counts as incomplete.
    if (!folder) continue;
    auto documents = folder->documents();
    auto existing = folder->document(p.name);
    // An empty document there (a copy an earlier run could not finish) takes the text as well.
    if (!existing || existing->readExact() == "") {
      folder->writeDocument(p.name, *text);
      continue;
    }
    // The same text under any name in that folder counts as already moved, so a rerun adds no
    // duplicates.
    if (std::any_of(documents.begin(), documents.end(),
                    [&](const auto& document) { return document->readExact() == text; })) {
      continue;
    }
    auto copyName = files::conflictName(
        p.name, [&](const std::string& candidate) { return folder->document(candidate) != nullptr; });
    folder->writeDocument(copyName, *text);
    ++keptBoth;
  }
  // Reads every source again and looks for its exact text in the target, stopping at the first
  // miss.
  for (const auto& p : placements) {
    if (!complete) break;
    auto folder = folderAt(target, p.folders);
    auto text = p.document->readExact();
    if (!folder || !text) {
      complete = false;
      break;
    }
    auto documents = folder->documents();
    complete = std::any_of(documents.begin(), documents.end(),
                           [&](const auto& document) { return document->readExact() == text; });
  }
  // The old folder is removed only after a complete move, and then all its placements count as
  // notes.
  if (!complete) return leftBehind;
  old->remove();
  return VaultMigrationSummary{1, static_cast<std::int32_t>(placements.size()), keptBoth, 0};
}

bool EventNotesStore::migrateIfNeeded(const SeriesList& series) {
  return migrateIfNeededWith([&series] { return series; });
}

bool EventNotesStore::migrateIfNeededWith(const std::function<SeriesList()>& series) {
  auto events = location_->events(false);
  if (!events) return true;
  // The series are asked for only when an occurrence folder is placed.
  std::optional<std::map<std::string, std::vector<std::shared_ptr<const models::EventSeries>>>> periods;
  // On first use, builds a map once from time-period series keyed by sanitised title, matching
  // event folder names. Only the first series per title is used, and its span in days is clamped
  // to [0, int32 max]. A series from 2024-03-01 to 2024-03-03 gives 2 days, so an occurrence
  // starting 2024-03-05 ends 2024-03-07.
  auto occurrenceEnd = [&periods, &series](const std::string& folderName,
                                           const models::Date& start) -> std::optional<models::Date> {
    if (!periods) {
      periods.emplace();
      for (const auto& one : series()) {
        if (one && one->kind == models::CalendarItemKind::TimePeriod) {
          (*periods)[NotesLayout::sanitise(one->title)].push_back(one);
        }
      }
    }
    auto found = periods->find(folderName);
    if (found == periods->end() || found->second.empty()) return std::nullopt;
    const auto& first = *found->second.front();
    if (!first.spanEndDate) return std::nullopt;
    std::int64_t days = first.spanEndDate->epochDay() - first.startDate.epochDay();
    days = std::clamp<std::int64_t>(days, 0, std::numeric_limits<std::int32_t>::max());
    return models::Date::fromEpochDay(start.epochDay() + days);
  };
  VaultMigration migration(events, occurrenceEnd);
  // Nothing left to migrate is found without taking the lock.
  if (migration.buckets().empty()) return true;
  std::unique_lock lock(migrationLock(), std::try_to_lock);
  // Another migration holds the lock, so this call reports false instead of waiting.
  if (!lock.owns_lock()) return false;
  auto summary = migration.run();
  ++migrations_;
  lookups_.forgetNames();
  lock.unlock();
  // Checked again after the run; with no buckets left there is nothing to warn about.
  if (migration.buckets().empty()) return true;
  // What stays (folders whose copies did not all land, documents outside any event folder) is
  // tried again on the next call, and does not hold back the notes sync meanwhile.
  if (summary.leftBehind > 0) {
    warn_("Notes: " + std::to_string(summary.leftBehind) +
          " folder(s) of the old layout could not be moved yet and stay where they are");
  }
  // Stray documents are reported only when no bucket still holds an event folder.
  if (!migration.holdsEventFolders()) {
    warn_("Notes: documents outside any event folder stay in the old layout's folders");
  }
  return true;
}

}  // namespace vostrelle::notes
