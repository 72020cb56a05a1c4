#include "notes/note_sync.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/white_space.h"
#include "logging/logger.h"
#include "notes/notes_layout.h"
#include "notes/vault_layout.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::notes {

using sharing::sync::NoteMapping;
using sharing::sync::SharedField;
using sharing::sync::SharedRelation;
using sharing::sync::SyncEngine;
using sharing::sync::SyncState;

namespace {

std::uint64_t nextFingerprintId() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

NoteSync::NoteSync(std::shared_ptr<EventNotesStore> store, LedgerFactory ledgers, EventProvider events,
                   Fingerprint fingerprint, std::shared_ptr<NoteAudience> audience,
                   std::shared_ptr<NotePrivacy> privacy, Warn warn)
    : store_(std::move(store)),
      ledgers_(std::move(ledgers)),
      events_(std::move(events)),
      fingerprint_(std::move(fingerprint)),
      fingerprintId_(nextFingerprintId()),
      audience_(std::move(audience)),
      privacy_(std::move(privacy)),
      warn_(std::move(warn)),
      guard_(
          store_, ledgers_, fingerprint_,
          [this] {
            tracked_.reset();
            checked_.reset();
          },
          [this](const std::string& text) { tellOwnFile(text); }) {
  if (!warn_)
    warn_ = [](const std::string& message) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, message, "in");
    };
}

namespace {

// Hashes texts and views alike, so that a map keyed by text is searched by a view.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

EventsById byId(const SeriesList& list) {
  EventsById out;
  for (const auto& series : list) {
    if (series && !isBlank(series->title)) out.put(series->id, series);
  }
  return out;
}

}  // namespace

std::shared_ptr<const NoteSync::KnownEvents> NoteSync::knownEvents() {
  auto list = events_();
  if (!list) list = std::make_shared<const SeriesList>();
  // The series are never changed in place: the same list gives the same map.
  if (known_ && (known_->list == list || *known_->list == *list)) return known_;
  auto made = std::make_shared<KnownEvents>();
  made->byId = byId(*list);
  made->titles = titles(made->byId);
  made->list = std::move(list);
  known_ = made;
  return made;
}

void NoteSync::tellOwnFile(const std::string& text) {
  warn_(text);
  ownFileNotices_.push_back(text);
}

std::vector<std::string> NoteSync::takeOwnFileNotices() {
  return std::exchange(ownFileNotices_, {});
}

std::shared_ptr<const EventsById> NoteSync::eventsById() {
  auto known = knownEvents();
  return {known, &known->byId};
}

std::vector<NoteAddress> NoteSync::recordedAddresses(const SyncState& state) {
  // Live note records in map order, then deleted records in map order, in one walk.
  std::vector<NoteAddress> out;
  std::vector<NoteAddress> deleted;
  state.forEach([&](const sharing::sync::SharedRecord& record) {
    if (record.isDeleted()) {
      if (auto address = NoteMapping::address(record.id())) deleted.push_back(std::move(*address));
    } else if (record.relation() == SharedRelation::NOTE) {
      if (auto address = NoteMapping::address(record.id())) out.push_back(std::move(*address));
    }
  });
  out.insert(out.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));
  return out;
}

NoteSync::Run::Run(NoteSync& sync, SyncEngine& engine, NoteCheck mode, const EventsById& events)
    : sync_(sync),
      engine_(engine),
      mode_(mode),
      events_(events),
      ledger_(sync.ledgers_(engine.calendarId())),
      begun_(engine.state()),
      scope_(*sync.store_),
      claims_(*sync.store_) {
  engine_.deferOwnChanges();
  isDeleted_ = [this](const std::string& id) {
    // The deleted ids of the state as the pass began, sorted when first asked for.
    if (!deleted_) {
      deleted_ = begun_.tombstonedIds();
      std::sort(deleted_->begin(), deleted_->end());
    }
    return std::binary_search(deleted_->begin(), deleted_->end(), id);
  };
  sync_.journalCalendar_ = engine.calendarId();
  const auto ledgerDamage = ledger_->damage();
  auto& told = sync_.ledgersTold_[engine.calendarId()];
  if (ledgerDamage && told != ledgerDamage)
    sync_.tellOwnFile("Notes: " + *ledgerDamage +
                      "; every note is weighed as at a first sync, merged or kept both ways, and nothing "
                      "is removed or written over on its account");
  told = ledgerDamage;
  // Missing matters only once notes were in step: at a first sync nothing is recorded yet.
  if (const auto recordDamage = sync_.store_->recordDamage(ledger_->holdsAny()))
    sync_.tellOwnFile("Notes: " + *recordDamage +
                      "; until it is written again, the claim alone tells each event's folder, so folders "
                      "carrying one event's claim are merged, a note that differs kept beside the other");
  if (const auto& damage = sync_.removals_->damage(); damage && !sync_.removalsTold_) {
    sync_.removalsTold_ = true;
    sync_.tellOwnFile("Notes: the record of the notes this device removed " + *damage +
                      "; each of its removals is weighed by the stamps alone, as one of another device");
  }
  if (sync_.journal_ && sync_.journal_->mayHold()) recognise();
  // An entry durable while the note it names still holds the text before (a kill before its new
  // text was there whole) would make the user's removal of that text one of the text written.
  sync_.journalBeforeNaming_ = sync_.journal_ && sync_.store_->location().setBeforeNaming(
                                                     [journal = sync_.journal_.get()] { journal->sync(); });
}

void NoteSync::Run::recognise() {
  auto written = sync_.journal_->read();
  const auto& damage = sync_.journal_->damage();
  if (damage) {
    // The notes its lost entries named hold a text the ledger does not know: weighed as edits
    // made here, they are merged with the record's, never taken as written by this device. The
    // next pass and check go over every note.
    recognised_ = true;
    if (sync_.journalTold_ != damage)
      sync_.tellOwnFile("Notes: the journal of notes written " + sync_.journal_->path() + " " + *damage +
                        "; a note it may have named is merged as an edit made here, and nothing is removed "
                        "or written over on its account");
  }
  sync_.journalTold_ = damage;
  // Each note's entries in the order they were written: the last whose text the note still
  // holds, or holds as the user edited it since, decides.
  std::vector<std::pair<std::string, std::vector<NoteWriteJournal::Entry>>> notes;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& entry : written) {
    if (entry.calendar != sync_.journalCalendar_) continue;
    const auto [place, added] = at.try_emplace(entry.recordId, notes.size());
    if (added) notes.emplace_back(entry.recordId, std::vector<NoteWriteJournal::Entry>{});
    notes[place->second].second.push_back(std::move(entry));
  }
  for (const auto& [recordId, entries] : notes) {
    const auto address = NoteMapping::address(recordId);
    if (!address) continue;
    const auto* series = events_.find(address->eventId);
    if (series == nullptr || !*series) continue;
    const NotesEvent event{(*series)->id, (*series)->title};
    std::string text;
    const auto read = sync_.store_->readAt(event, address->path, text);
    const auto* held = ledger_->find(recordId);
    if (read == EventNotesStore::Reading::Missing) {
      if (removedSince(event, address->path, entries.back(), held)) {
        ledger_->set(recordId, recognised(recordId, entries.back()));
        recognised_ = true;
      }
      continue;
    }
    if (read != EventNotesStore::Reading::Read) continue;
    const std::string fingerprint = sync_.fingerprint_(text);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      // A ledger that names the text written was saved after the write: it stands.
      if (held && held->fingerprint == entry->written) break;
      if (!writtenUnder(*entry, text, fingerprint)) continue;
      ledger_->set(recordId, recognised(recordId, *entry));
      recognised_ = true;
      break;
    }
  }
}

bool NoteSync::Run::forgetPlacesTaken() {
  // An incoming pass, which never publishes, leaves it to the full check: with the ledger as it
  // is, it takes the record only where the note is the version in step, as with that forgotten.
  if (mode_ == NoteCheck::INCOMING) return false;
  const auto taken = sync_.store_->newPlacesTaken();
  if (taken.empty()) return false;
  for (const auto& place : taken) {
    const std::string& eventId = place.first;
    const std::string& name = place.second;
    std::vector<std::string> ids;
    ledger_->forEachId([&](std::string_view id) {
      if (const auto parts = NoteMapping::addressIn(id); parts && parts->first == eventId)
        ids.emplace_back(id);
    });
    sync_.guard_.forgetEntries(engine_.calendarId(), *ledger_, ids);
    const auto* series = events_.find(eventId);
    const std::string title = series && *series ? (*series)->title : eventId;
    sync_.warn_(
        "Notes: the folder \"" + logger::Logger::shown(name.substr(0, 200)) +
        "\" took the place of the folder of the event \"" + logger::Logger::shown(title.substr(0, 200)) +
        "\", which is gone; it is not the folder the notes were in step with, so it is synced as at a "
        "first sync: nothing of it is written over a newer text, and both texts are kept where they "
        "differ");
  }
  forgotten_.reset();
  // Not in step as far as anything kept tells: the next pass and check go over every note.
  recognised_ = true;
  return true;
}

bool NoteSync::Run::removedSince(const NotesEvent& event, const std::string& path,
                                 const NoteWriteJournal::Entry& last, const NoteVersion* held) {
  // Written over a note, so the path held one all along but for a removal; not known to have
  // missed; not saved in the ledger since; and nowhere at all now.
  if (!last.keepsTexts || !last.replaced || last.isNotWritten() ||
      (held && held->fingerprint == last.written) || !sync_.store_->surelyMissing(event, path))
    return false;
  // A staged write that a kill cut short before it was put in place leaves its file beside the
  // note: then what was removed is the note as it was before, not the text written.
  const auto [folders, name] = splitNotePath(path);
  const auto folder = folderAt(sync_.store_->findEventFolder(event), folders);
  if (!folder) return false;
  for (const auto& document : folder->documents()) {
    // Kept: the target is a view into it.
    const std::string staged = document->name();
    const auto target = atomicWriteTarget(staged);
    if (target && *target == name && document->readExact() == last.text) return false;
  }
  return true;
}

NoteVersion NoteSync::Run::recognised(const std::string& recordId, const NoteWriteJournal::Entry& entry) {
  const std::string base = sync_.fingerprint_(entry.base);
  // A merge whose publish this device's lane holds: the version published, as the pass would have
  // kept it, so that a later version of the partner's made from it is taken as such.
  if (entry.keepsTexts && entry.written != base) {
    if (const auto* own = versions(recordId, false)) {
      for (const auto& version : *own) {
        if (version.fingerprint == entry.written && version.base == base)
          return NoteVersion{entry.written, entry.text, base, entry.base};
      }
    }
  }
  return NoteVersion{base, entry.base};
}

bool NoteSync::Run::stopped() {
  if (!cutShort_ && sync_.stopping()) cutShort_ = true;
  return cutShort_;
}

void NoteSync::Run::visit(const NoteAddress& address) {
  if (stopped()) return;
  forgetPlacesTaken();
  const auto* series = events_.find(address.eventId);
  const bool tracking = sync_.tracked_ && sync_.tracked_->engine == &engine_;
  if (series == nullptr || !*series) {
    if (tracking) sync_.track(engine_, address, NoteMapping::recordId(address), Settled::NoEvent);
    return;
  }
  const auto before = summary_;
  sync_.visit(engine_, mode_, address, **series, *ledger_, isDeleted_, summary_, *this);
  const bool settled = summary_.settling == before.settling;
  if (settled && mode_ == NoteCheck::FULL && !sync_.saving_.empty())
    sync_.saving_.erase(NoteMapping::recordId(address));
  if (!tracking) return;
  const auto id = NoteMapping::recordId(address);
  const bool clean = summary_.failed == before.failed && summary_.refused == before.refused &&
                     summary_.skipped == before.skipped && settled;
  sync_.track(engine_, address, id, clean && inStep(id) ? Settled::Yes : Settled::No);
}

bool NoteSync::Run::inStep(const std::string& id) {
  const auto record = engine_.state().record(id);
  const std::string* body =
      record && NoteMapping::addressIn(id) ? sharing::sync::textOf(*record, SharedField::NOTE_BODY) : nullptr;
  const NoteVersion* entry = ledger_->find(id);
  if (!body || !entry) return !body && !entry;
  // A text-form entry holds the note's text in its fingerprint field.
  if (!isFingerprint(entry->fingerprint) || entry->text == entry->fingerprint)
    return entry->fingerprint == *body;
  return entry->text == *body;
}

void NoteSync::track(const SyncEngine& engine, const NoteAddress& address, const std::string& id,
                     Settled settled) {
  if (!tracked_ || tracked_->engine != &engine) return;
  auto waiting = tracked_->waiting.find(address.eventId);
  if (settled == Settled::NoEvent) {
    if (waiting == tracked_->waiting.end()) waiting = tracked_->waiting.try_emplace(address.eventId).first;
    waiting->second.insert(id);
    return;
  }
  if (waiting != tracked_->waiting.end()) {
    waiting->second.erase(id);
    if (waiting->second.empty()) tracked_->waiting.erase(waiting);
  }
  if (settled == Settled::Yes) {
    tracked_->unsettled.erase(id);
  } else {
    tracked_->unsettled.insert(id);
  }
}

bool NoteSync::Run::recorded(const NoteAddress& address) {
  const auto id = NoteMapping::recordId(address);
  return begun_.record(id) || isDeleted_(id) || ledger_->find(id) != nullptr;
}

bool NoteSync::Run::holds(const NoteAddress& address, const std::string& text) {
  const auto id = NoteMapping::recordId(address);
  const auto record = begun_.record(id);
  const std::string* body = record ? sharing::sync::textOf(*record, SharedField::NOTE_BODY) : nullptr;
  const auto* entry = ledger_->find(id);
  if ((body && *body == text) || (entry && entry->text == text)) return true;
  // An earlier version of any device's, as a stop part-way through writing it over leaves one.
  if (const auto* all = versions(id, true)) {
    for (const auto& version : *all) {
      if (version.text == text) return true;
    }
  }
  return false;
}

const NoteVersion* NoteSync::Run::forgotten(const std::string& recordId) {
  if (!forgotten_) forgotten_ = sync_.guard_.forgotten(engine_.calendarId());
  return *forgotten_ ? (*forgotten_)->find(recordId) : nullptr;
}

void NoteSync::Run::settled(const std::string& recordId) {
  if (forgotten(recordId)) settled_.insert(recordId);
}

NoteSyncSummary NoteSync::pass(SyncEngine& engine, const FolderCheck& folder, NoteCheck mode,
                               const std::vector<NoteAddress>& addresses, const EventsById& events) {
  if (!folder.usable) return {};
  Run run(*this, engine, mode, events);
  for (const auto& address : addresses) run.visit(address);
  return run.finish();
}

NoteSyncSummary NoteSync::passChanged(SyncEngine& engine, const FolderCheck& folder, const EventsById& events,
                                      bool whole) {
  if (!folder.usable) return {};
  SyncState state = SyncState::empty();
  std::uint64_t mark = 0;
  std::optional<std::vector<std::string>> changed;
  engine.lock().withLock([&] {
    state = engine.state();
    mark = engine.stateMark();
    if (tracked_ && tracked_->engine == &engine && !whole) changed = engine.changedSince(tracked_->mark);
  });
  if (!changed) {
    tracked_ = Tracked{};
    tracked_->engine = &engine;
    tracked_->mark = mark;
    try {
      return pass(engine, folder, NoteCheck::INCOMING, recordedAddresses(state), events);
    } catch (...) {
      tracked_.reset();
      throw;
    }
  }
  tracked_->mark = mark;
  // The ids to visit, each once: the records changed, those left out of step, and those of
  // events that came since.
  std::unordered_set<std::string, ViewHash, std::equal_to<>> seen;
  std::vector<const std::string*> ids;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(&*seen.find(id));
  };
  for (const auto& id : *changed) add(id);
  for (const auto& id : tracked_->unsettled) add(id);
  for (const auto& [eventId, waiting] : tracked_->waiting) {
    if (!events.find(eventId)) continue;
    for (const auto& id : waiting) add(id);
  }
  // As the whole walk gives them: live notes, then deleted records.
  std::vector<NoteAddress> addresses;
  std::vector<NoteAddress> deleted;
  for (const std::string* id : ids) {
    const auto record = state.find(*id);
    if (!record) continue;
    const bool isDeleted = record->isDeleted();
    if (!isDeleted && record->relation() != SharedRelation::NOTE) continue;
    auto address = NoteMapping::address(*id);
    if (!address) continue;
    (isDeleted ? deleted : addresses).push_back(std::move(*address));
  }
  addresses.insert(addresses.end(), std::make_move_iterator(deleted.begin()),
                   std::make_move_iterator(deleted.end()));
  try {
    return pass(engine, folder, NoteCheck::INCOMING, addresses, events);
  } catch (...) {
    tracked_.reset();
    throw;
  }
}

bool NoteSync::inNewLayout() {
  return store_->migrateIfNeededWith([this] { return *knownEvents()->list; });
}

void NoteSync::checkEventFolder(Run& run, const models::EventSeries& series,
                                const std::shared_ptr<NotesFolder>& folder, std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<NotesDocument>> documents;
  std::vector<std::shared_ptr<NotesFolder>> folders;
  // What a write that did not finish left in a folder walked goes, unless a note is known at
  // its path (a peer may name a note so). Only writes of this code's own files there count: a
  // note or a claim; anything else of that shape is the user's. A note's may be the note itself,
  // swapped out or moved aside by a write or removal that a stop cut short, holding a save: one
  // whose text is neither the note's nor a version known of it is kept beside the note as a
  // conflict copy before it goes.
  const NotesEvent event{series.id, series.title};
  auto dropLeftover = [&](const std::string& path, NotesDocument& document) {
    const std::string name = document.name();
    const auto target = atomicWriteTarget(name);
    if (!target || !(target->ends_with(".md") || *target == EventNotesStore::kClaimFile)) return;
    if (!document.isWriteLeftover() || run.recorded({series.id, path})) return;
    const auto text = document.readExact();
    if (!text) return;
    if (target->ends_with(".md")) {
      const auto slash = path.rfind('/');
      const std::string note =
          (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(*target);
      std::string now;
      const bool there = store_->readAt(event, note, now) == EventNotesStore::Reading::Read && now == *text;
      if (!there && !run.holds({series.id, note}, *text)) {
        const auto copy = files::conflictName(note, [&](const std::string& candidate) {
          return store_->documentAt(event, candidate, false) != nullptr;
        });
        const auto missing = [](EventNotesStore::Reading read, const std::string&) {
          return read == EventNotesStore::Reading::Missing;
        };
        if (store_->writeUnchanged(event, copy, missing, *text, NotesLocation::WriteSyncs::Each) !=
            EventNotesStore::Writing::Written)
          return;
        warn_("Notes: kept \"" + logger::Logger::shown(path.substr(0, 200)) + "\" as \"" +
              logger::Logger::shown(copy.substr(0, 200)) + "\", left by a write that did not finish");
      }
    }
    if (!document.removeOver(*text)) return;
    warn_("Notes: removed \"" + logger::Logger::shown(path.substr(0, 200)) +
          "\", left by a write that did not finish");
  };
  auto take = [&](std::string path, NotesDocument& document) {
    if (path.ends_with(".md")) {
      paths.push_back(std::move(path));
    } else {
      dropLeftover(path, document);
    }
  };
  store_->list(event, folder, documents, folders);
  for (const auto& document : documents) take(document->name(), *document);
  for (const auto& child : folders) {
    if (child->name() != NotesLayout::kTemplates) continue;
    for (const auto& document : child->documents())
      take(std::string(NotesLayout::kTemplates) + "/" + document->name(), *document);
  }
  for (const auto& child : folders) {
    if (!VaultLayout::occurrenceOf(child->name())) continue;
    for (const auto& [path, document] : documentsBelow(*child, child->name() + "/")) take(path, *document);
  }
  for (const auto& path : paths) run.visit({series.id, path});
  std::sort(paths.begin(), paths.end());
}

std::vector<std::pair<std::string, std::string>> NoteSync::titles(const EventsById& events) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(events.size());
  for (const auto& [id, series] : events) out.emplace_back(id, series->title);
  return out;
}

void NoteIndex::put(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) found = byEvent.try_emplace(std::string(eventId)).first;
  auto& paths = found->second;
  const auto at = std::lower_bound(paths.begin(), paths.end(), path);
  if (at == paths.end() || *at != path) paths.emplace(at, path);
}

void NoteIndex::drop(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) return;
  auto& paths = found->second;
  const auto at = std::lower_bound(paths.begin(), paths.end(), path);
  if (at != paths.end() && *at == path) paths.erase(at);
  if (paths.empty()) byEvent.erase(found);
}

void NoteIndex::add(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) found = byEvent.try_emplace(std::string(eventId)).first;
  found->second.emplace_back(path);
}

void NoteIndex::sort() {
  for (auto& [eventId, paths] : byEvent) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    paths.shrink_to_fit();
  }
}

namespace {

// Up to this many changed ids, each is put in its place in the index; more are added and
// sorted once.
constexpr std::size_t kIndexPutsOneByOne = 64;

bool indexed(const sharing::sync::SharedRecord& record) {
  return record.isDeleted() || record.relation() == SharedRelation::NOTE;
}

}  // namespace

void NoteSync::indexUpTo(SyncEngine& engine, const SyncState& state, std::uint64_t mark,
                         const std::optional<std::vector<std::string>>& changed) {
  if (!changed || !index_ || index_->engine != &engine) {
    index_ = NoteIndex{};
    index_->engine = &engine;
    state.forEach([&](const sharing::sync::SharedRecord& record) {
      if (!indexed(record)) return;
      if (auto parts = NoteMapping::addressIn(record.id())) index_->add(parts->first, parts->second);
    });
    index_->sort();
  } else if (changed->size() <= kIndexPutsOneByOne) {
    for (const auto& id : *changed) {
      auto parts = NoteMapping::addressIn(id);
      if (!parts) continue;
      const auto record = state.find(id);
      if (record && indexed(*record)) {
        index_->put(parts->first, parts->second);
      } else {
        index_->drop(parts->first, parts->second);
      }
    }
  } else {
    // Many: added and sorted once rather than each put in its place.
    std::vector<std::pair<std::string_view, std::string_view>> dropped;
    for (const auto& id : *changed) {
      auto parts = NoteMapping::addressIn(id);
      if (!parts) continue;
      const auto record = state.find(id);
      if (record && indexed(*record)) {
        index_->add(parts->first, parts->second);
      } else {
        dropped.push_back(*parts);
      }
    }
    index_->sort();
    for (const auto& [eventId, path] : dropped) index_->drop(eventId, path);
  }
  index_->mark = mark;
}

NoteSyncSummary NoteSync::checkAll(SyncEngine& engine) {
  checked_.reset();
  if (!checkFolder(engine).usable) return {};
  guard_.walkedAgain();
  const auto known = knownEvents();
  if (!store_->migrateIfNeeded(*known->list)) return {};
  // The folders found while listing are re-used by the pass.
  EventNotesStore::PassScope scope(*store_);
  const EventsById& events = known->byId;
  Checked checked{&engine, known, store_->migrations(), false};
  // Each event's listed notes are visited as soon as its folder is listed, so that the folder
  // found and held for the listing serves their reads; then the recorded notes without a
  // document, as the state was before anything was visited. The order is that of listing
  // everything first.
  Run run(*this, engine, NoteCheck::FULL, events);
  auto before = SyncState::empty();
  std::uint64_t mark = 0;
  engine.lock().withLock([&] {
    before = engine.state();
    mark = engine.stateMark();
  });
  // The notes indexed by event for `checkChanged`, before any visit: held from here on, they
  // are then not strewn among what the visits make and drop.
  indexUpTo(engine, before, mark, std::nullopt);
  // The paths listed for each event, sorted once its folder is walked. Each path is listed
  // once: names in a folder are unique, and top-level names, ".templates/" paths and
  // occurrence paths (which start with a date) cannot meet.
  std::unordered_map<std::string, std::vector<std::string>, ViewHash, std::equal_to<>> listed;
  listed.reserve(events.size());
  std::unordered_map<std::string, std::string> found;
  for (const auto& [id, series] : events) {
    if (run.stopped()) break;
    auto folder = store_->findEventFolder(NotesEvent{series->id, series->title});
    if (!folder) continue;
    found.emplace(series->id, folder->name());
    checkEventFolder(run, *series, folder, listed[series->id]);
  }
  auto wasListed = [&](std::string_view eventId, std::string_view path) {
    auto it = listed.find(eventId);
    return it != listed.end() && std::binary_search(it->second.begin(), it->second.end(), path);
  };
  // As `recordedAddresses` gives them, skipping the look at the fields of a record whose
  // address was listed.
  std::vector<NoteAddress> deleted;
  before.forEach([&](const sharing::sync::SharedRecord& record) {
    auto parts = NoteMapping::addressIn(record.id());
    if (!parts) return;
    const bool listedHere = wasListed(parts->first, parts->second);
    if (record.isDeleted()) {
      if (!listedHere) deleted.push_back({std::string(parts->first), std::string(parts->second)});
    } else if (!listedHere && record.relation() == SharedRelation::NOTE) {
      run.visit({std::string(parts->first), std::string(parts->second)});
    }
  });
  for (const auto& address : deleted) run.visit(address);
  auto summary = run.finish();
  // A stopped check saw only part of "Events": it judges no copy and keeps nothing it checked.
  if (!run.stopped()) {
    copiedNotes_ = nameClaimCopies(found);
    checked_ = std::move(checked);
  }
  summary.skipped += copiedNotes_;
  return summary;
}

std::optional<NoteSyncSummary> NoteSync::checkChanged(SyncEngine& engine,
                                                      const std::vector<std::string>& changed) {
  if (!checked_ || checked_->engine != &engine || !tracked_ || tracked_->engine != &engine)
    return std::nullopt;
  // Taken out first: a check that ends early leaves the next to walk "Events" afresh.
  const bool walked = std::exchange(checked_->walked, false);
  if (!checkFolder(engine).usable) return NoteSyncSummary{};
  // Another "Events" in place of the one checked last: what the watch named was below that one.
  if (!guard_.walkedAgain()) return std::nullopt;
  if (!checked_ || !tracked_) return std::nullopt;  // the ledger was forgotten
  // The watch that names the changes follows no link below "Events": with a link, or a file
  // system that does not tell every change, below "Events", what it names cannot stand for what
  // the full check would find.
  auto& location = store_->location();
  if (!(walked ? location.watchableSince(changed) : location.watchable())) return std::nullopt;
  const auto known = knownEvents();
  const EventsById& events = known->byId;
  if (checked_->migrations != store_->migrations() ||
      (checked_->events != known && checked_->events->titles != known->titles))
    return std::nullopt;
  // The event folders named, each once.
  std::unordered_set<std::string> names;
  for (const auto& path : changed) {
    const auto slash = path.find('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    for (std::size_t at = slash + 1; at <= path.size();) {
      const auto next = std::min(path.find('/', at), path.size());
      const std::string_view part(path.data() + at, next - at);
      const auto target = atomicWriteTarget(part);
      if (part == EventNotesStore::kClaimFile || (target && *target == EventNotesStore::kClaimFile))
        return std::nullopt;
      at = next + 1;
    }
    names.insert(path.substr(0, slash));
  }
  EventNotesStore::PassScope scope(*store_);
  // Each folder's event, looked up as the full check does: it must give that very folder.
  std::unordered_map<std::string, std::shared_ptr<NotesFolder>> folders;
  if (!names.empty()) {
    auto eventsFolder = store_->location().events(false);
    if (!eventsFolder) return std::nullopt;
    for (const auto& name : names) {
      auto folder = eventsFolder->folder(name);
      if (!folder) return std::nullopt;
      auto id = EventNotesStore::idIn(*folder);
      if (!id) return std::nullopt;
      const auto* series = events.find(*id);
      // The folder of an event not shared: the full check does not look into it either.
      if (!series) continue;
      auto found = store_->findEventFolder(NotesEvent{(*series)->id, (*series)->title});
      if (!found || found->name() != name) return std::nullopt;
      folders.emplace(*id, std::move(found));
    }
  }
  checked_.reset();
  Checked checked{&engine, known, store_->migrations(), true};
  auto before = SyncState::empty();
  std::uint64_t mark = 0;
  std::optional<std::vector<std::string>> since;
  engine.lock().withLock([&] {
    before = engine.state();
    mark = engine.stateMark();
    if (index_ && index_->engine == &engine) since = engine.changedSince(index_->mark);
  });
  indexUpTo(engine, before, mark, since);
  // The notes an earlier visit left out of step, taken before any visit changes them.
  std::vector<std::string> unsettled(tracked_->unsettled.begin(), tracked_->unsettled.end());
  for (const auto& id : saving_) {
    if (!tracked_->unsettled.contains(id)) unsettled.push_back(id);
  }
  std::sort(unsettled.begin(), unsettled.end());

  Run run(*this, engine, NoteCheck::FULL, events);
  std::unordered_set<std::string> visited;
  // In the full check's order: each folder listed and its notes visited, in the order of the
  // events; then their recorded notes without a document, live ones first.
  std::vector<NoteAddress> live;
  std::vector<NoteAddress> deleted;
  for (const auto& [id, series] : events) {
    const auto folder = folders.find(id);
    if (folder == folders.end()) continue;
    std::vector<std::string> paths;
    checkEventFolder(run, *series, folder->second, paths);
    for (const auto& path : paths) visited.insert(NoteMapping::recordId({id, path}));
    const auto recorded = index_->byEvent.find(id);
    if (recorded == index_->byEvent.end()) continue;
    std::vector<std::string> rest;
    for (const auto& path : recorded->second) {
      if (!std::binary_search(paths.begin(), paths.end(), path)) rest.push_back(path);
    }
    std::sort(rest.begin(), rest.end());
    for (auto& path : rest) {
      NoteAddress address{id, std::move(path)};
      const auto recordId = NoteMapping::recordId(address);
      const auto record = before.find(recordId);
      if (!record) continue;
      visited.insert(recordId);
      (record->isDeleted() ? deleted : live).push_back(std::move(address));
    }
  }
  for (const auto& address : live) run.visit(address);
  for (const auto& address : deleted) run.visit(address);
  for (const auto& id : unsettled) {
    if (visited.contains(id)) continue;
    if (auto address = NoteMapping::address(id)) run.visit(*address);
  }
  auto summary = run.finish();
  summary.skipped += copiedNotes_;
  if (!run.stopped()) checked_ = std::move(checked);
  return summary;
}

}  // namespace vostrelle::notes
