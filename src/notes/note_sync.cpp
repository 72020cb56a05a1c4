#include "notes/note_sync.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/white_space.h"
#include "notes/notes_layout.h"
#include "notes/vault_layout.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/sharing_log.h"

namespace vostrelle::notes {

using sharing::sync::NoteAction;
using sharing::sync::NoteMapping;
using sharing::sync::NoteReconciler;
using sharing::sync::SharedField;
using sharing::sync::SharedRelation;
using sharing::sync::SharedValue;
using sharing::sync::SyncEngine;
using sharing::sync::SyncState;

NoteSyncSummary& NoteSyncSummary::operator+=(const NoteSyncSummary& other) {
  written += other.written;
  removed += other.removed;
  published += other.published;
  conflicts += other.conflicts;
  merged += other.merged;
  refused += other.refused;
  failed += other.failed;
  return *this;
}

std::string NoteSyncSummary::toString() const {
  std::string out = "NoteSyncSummary(written=" + std::to_string(written) +
                    ", removed=" + std::to_string(removed) + ", published=" + std::to_string(published) +
                    ", conflicts=" + std::to_string(conflicts) + ", merged=" + std::to_string(merged);
  if (refused != 0) out += ", refused=" + std::to_string(refused);
  if (failed != 0) out += ", failed=" + std::to_string(failed);
  return out + ")";
}

namespace {

std::uint64_t nextFingerprintId() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

NoteSync::NoteSync(std::shared_ptr<EventNotesStore> store, LedgerFactory ledgers, EventProvider events,
                   Fingerprint fingerprint, std::shared_ptr<NoteAudience> audience,
                   std::shared_ptr<NotePrivacy> privacy, std::function<void()> unused, Warn warn)
    : store_(std::move(store)),
      ledgers_(std::move(ledgers)),
      events_(std::move(events)),
      fingerprint_(std::move(fingerprint)),
      fingerprintId_(nextFingerprintId()),
      audience_(std::move(audience)),
      privacy_(std::move(privacy)),
      unused_(std::move(unused)),
      warn_(std::move(warn)) {
  if (!warn_) warn_ = [](const std::string& message) { sharing::SharingLog::w(message); };
}

bool NoteSync::isFingerprint(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> NoteSync::noteText(std::string_view path, const std::string& text) {
  if (standsForNoNote(path, text)) return std::nullopt;
  return text;
}

bool NoteSync::standsForNoNote(std::string_view path, std::string_view text) {
  if (path == NotesLayout::kDescription && text.empty()) return true;
  if (!text.starts_with("---")) return false;
  // Front matter only: "---", lines of "key: value" starting with the event id, "---", and
  // a final line feed.
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (true) {
    auto feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  if (lines.size() >= 4 && lines.front() == "---" && lines.back().empty() &&
      lines[lines.size() - 2] == "---" && lines[1].starts_with("event_id: ") &&
      std::all_of(lines.begin() + 1, lines.end() - 2,
                  [](std::string_view line) { return NotesWindow::isFrontMatterLine(line); })) {
    return true;
  }
  return false;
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

NoteDecision NoteSync::decide(NoteCheck mode, const std::optional<SyncedVersion>& entry,
                              const RemoteNote::Variant& remote, const std::optional<std::string>& local,
                              const Fingerprint& fingerprint) {
  NoteReconciler::Decision decision(entry, fingerprint);
  const bool absent = std::holds_alternative<RemoteNote::Absent>(remote);
  const bool deleted = std::holds_alternative<RemoteNote::Deleted>(remote);
  const auto* present = std::get_if<RemoteNote::Present>(&remote);
  const bool incoming = mode == NoteCheck::INCOMING;

  if (absent && !local) return {NoteAction::Nothing{}, std::nullopt};
  if (absent && incoming) return {NoteAction::Nothing{}, entry};
  if (absent) return decision.share(local);
  if (!local && deleted) return {NoteAction::Nothing{}, std::nullopt};
  std::optional<std::string> localFp = local ? std::optional(fingerprint(*local)) : std::nullopt;
  if (present && local && *local == present->body) {
    if (entry && entry->fingerprint == *localFp) {
      SyncedVersion kept = *entry;
      kept.text = *local;
      return {NoteAction::Nothing{}, kept};
    }
    return {NoteAction::Nothing{}, decision.version(*local)};
  }
  if (present && local && present->madeFrom == *localFp) return decision.takeRemote(remote);
  std::optional<std::string> entryFp = entry ? std::optional(entry->fingerprint) : std::nullopt;
  const bool localUnchanged = localFp == entryFp;
  if (localUnchanged) {
    if (present && entry && entry->madeFrom && present->madeFrom == *entry->madeFrom &&
        present->madeFrom != entry->fingerprint) {
      if (incoming) return {NoteAction::Nothing{}, entry};
      return decision.merged(entry->madeFromText, *local, *present);
    }
    return decision.takeRemote(remote);
  }
  if (incoming) return {NoteAction::Nothing{}, entry};
  std::optional<std::string> remoteFp = present ? std::optional(fingerprint(present->body)) : std::nullopt;
  if (remoteFp == entryFp) return decision.share(local);
  if (!local) return {NoteAction::Write{present->body}, decision.version(present->body)};
  if (!present) return decision.share(local);
  std::optional<std::string> base;
  if (entry && entry->text && fingerprint(*entry->text) == entry->fingerprint) base = entry->text;
  return decision.merged(base, *local, *present);
}

NoteSync::Local NoteSync::localText(const NotesEvent& event, const std::string& path,
                                    std::optional<std::string>& out) {
  out.reset();
  std::string text;
  auto read = store_->readAt(event, path, text);
  if (read == EventNotesStore::Reading::Unreadable) return Local::Unreadable;
  if (read == EventNotesStore::Reading::Read && !standsForNoNote(path, text)) out = std::move(text);
  return Local::Read;
}

struct NoteSync::Visit {
  NoteAddress address;
  std::string id;
  NotesEvent event;
  std::optional<std::string> local;
  std::optional<SyncedVersion> entry;
  NoteCheck mode = NoteCheck::INCOMING;
};

namespace {

// Told when a note is left as it is because the user changed it after the pass read it.
constexpr const char* kChangedDuringPass =
    "Notes: a note changed while the pass ran; it is left for the next full check";

}  // namespace

bool NoteSync::sameLocal(const Visit& visit, EventNotesStore::Reading read, const std::string& text) {
  if (read == EventNotesStore::Reading::Unreadable) return false;
  if (read == EventNotesStore::Reading::Read && !standsForNoNote(visit.address.path, text))
    return visit.local == text;
  return !visit.local;
}

bool NoteSync::stillLocal(const Visit& visit) {
  std::string text;
  if (!sameLocal(visit,
                 EventNotesStore::readFrom(store_->documentAt(visit.event, visit.address.path, false), text),
                 text)) {
    warn_(kChangedDuringPass);
    return false;
  }
  return true;
}

bool NoteSync::writeIfStillLocal(const Visit& visit, const std::string& text, NotesLocation::WriteSyncs syncs,
                                 const std::function<bool()>& failed) {
  const auto unchanged = [&](EventNotesStore::Reading read, const std::string& now) {
    return sameLocal(visit, read, now);
  };
  switch (store_->writeUnchanged(visit.event, visit.address.path, unchanged, text, syncs)) {
    case EventNotesStore::Writing::Written:
      return true;
    case EventNotesStore::Writing::Changed:
      warn_(kChangedDuringPass);
      return false;
    case EventNotesStore::Writing::Failed:
      break;
  }
  return failed();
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
}

void NoteSync::Run::visit(const NoteAddress& address) {
  const auto* series = events_.find(address.eventId);
  const bool tracking = sync_.tracked_ && sync_.tracked_->engine == &engine_;
  if (series == nullptr || !*series) {
    if (tracking) sync_.track(engine_, address, NoteMapping::recordId(address), Settled::NoEvent);
    return;
  }
  const auto before = summary_;
  sync_.visit(engine_, mode_, address, **series, *ledger_, isDeleted_, summary_, *this);
  if (!tracking) return;
  const auto id = NoteMapping::recordId(address);
  const bool clean = summary_.failed == before.failed && summary_.refused == before.refused;
  sync_.track(engine_, address, id, clean && inStep(id) ? Settled::Yes : Settled::No);
}

bool NoteSync::Run::inStep(const std::string& id) {
  const auto record = engine_.state().record(id);
  const std::string* body =
      record && NoteMapping::addressIn(id) ? sharing::sync::textOf(*record, SharedField::NOTE_BODY) : nullptr;
  const SyncedVersion* entry = ledger_->find(id);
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

NoteSync::Run::Versions NoteSync::Run::read(const sharing::sync::LaneMarks& from, OwnSeqs* seen) const {
  Versions out;
  const std::string ownLane = engine_.lane();
  for (const auto& envelope : engine_.opsSince(from)) {
    const bool own = envelope.lane() == ownLane;
    if (own && !seen) {
      // Read before, when this device's versions were asked for: in the same order, unopened.
      const auto known = ownSeqs_.find(envelope.seq());
      if (known != ownSeqs_.end()) {
        if (!known->second) continue;
        for (const auto& version : ownVersions_->at(*known->second)) {
          if (version.seq == envelope.seq()) out[*known->second].push_back(version);
        }
        continue;
      }
    }
    std::optional<SyncEngine::Opened> opened;
    try {
      opened = engine_.openOp(envelope);
    } catch (const std::exception&) {
      if (own && seen) seen->emplace(envelope.seq(), std::nullopt);
      continue;  // sealed under a key no longer held: not a version to weigh
    }
    const sharing::sync::SyncOp* op = opened->syncOp();
    const std::string* body = op && !op->deleted && NoteMapping::addressIn(op->recordId)
                                  ? sharing::sync::textOf(op->changes, SharedField::NOTE_BODY)
                                  : nullptr;
    if (own && seen) seen->emplace(envelope.seq(), body ? std::optional(op->recordId) : std::nullopt);
    if (!body) continue;
    const std::string* base = sharing::sync::textOf(op->changes, SharedField::NOTE_BASE);
    out[op->recordId].push_back(NoteVersion{envelope.lane(), envelope.seq(), sync_.fingerprint_(*body),
                                            base ? *base : std::string(), *body});
  }
  return out;
}

const std::vector<NoteSync::NoteVersion>* NoteSync::Run::versions(const std::string& recordId,
                                                                  bool everyLane) {
  auto& versions = everyLane ? allVersions_ : ownVersions_;
  if (!versions) {
    sharing::sync::LaneMarks from;
    if (!everyLane) {
      // Every other lane from its end: only this device's own lane is read.
      from = engine_.highWaterMarks();
      from.put(engine_.lane(), 0);
      ownSeqs_.clear();
      versions = read(from, &ownSeqs_);
    } else {
      versions = read(from, nullptr);
    }
  }
  const auto found = versions->find(recordId);
  return found == versions->end() ? nullptr : &found->second;
}

std::int32_t NoteSync::Run::confirmed() {
  if (!confirmed_) {
    confirmed_ = sync_.confirmed_ ? sync_.confirmed_() : std::numeric_limits<std::int32_t>::max();
  }
  return *confirmed_;
}

bool NoteSync::Run::recorded(const NoteAddress& address) {
  const auto id = NoteMapping::recordId(address);
  return begun_.record(id) || isDeleted_(id) || ledger_->find(id) != nullptr;
}

NoteSync::Run::~Run() {
  if (committed_) return;
  sync_.store_->location().dropStaged();
  try {
    engine_.commitOwnChanges();
  } catch (const std::exception&) {
    // Taken back out of the engine; the error that cut the pass short is the one to report.
  }
}

void NoteSync::Run::wrote(const NoteAddress& address, const NotesEvent& event, const std::string& body,
                          std::optional<SyncedVersion> before) {
  auto shared = written_.empty() || written_.back().event->event != event ||
                        written_.back().event->id != address.eventId
                    ? std::make_shared<const WrittenEvent>(WrittenEvent{address.eventId, event})
                    : written_.back().event;
  written_.push_back({address.path, std::move(shared), textDigest(body),
                      before ? std::make_unique<const SyncedVersion>(std::move(*before)) : nullptr});
}

NoteSyncSummary NoteSync::Run::finish() {
  if (!sync_.store_->location().syncWrites())
    throw StateError("Notes: the notes folder could not be synced; the pass is taken up again");
  // A note staged for its path is there only now; one that did not get there (something came
  // to its path meanwhile, its folder moved) or is not what was written any more (the user saved
  // over it) keeps the entry it had, to be weighed again. One put in place that is still the
  // very file written, unchanged, in the folder still found for its event before and after the
  // notes of that event written in turn are looked at, holds its text without being read back.
  std::vector<bool> asWritten;  // for the notes of the event from `first` on
  std::size_t first = 0;
  for (std::size_t at = 0; at < written_.size(); ++at) {
    const auto& each = written_[at];
    if (at == 0 || each.event != written_[at - 1].event) {
      first = at;
      std::size_t end = at + 1;
      while (end < written_.size() && written_[end].event == each.event) ++end;
      asWritten.assign(end - at, false);
      if (sync_.store_->stillFound(each.event->event)) {
        for (std::size_t n = at; n < end; ++n)
          asWritten[n - at] = sync_.store_->placedAsWritten(each.event->event, written_[n].path);
        if (!sync_.store_->stillFound(each.event->event)) asWritten.assign(end - at, false);
      }
    }
    if (asWritten[at - first]) continue;
    std::string text;
    if (sync_.store_->readAt(each.event->event, each.path, text) == EventNotesStore::Reading::Read &&
        textDigest(text) == each.body)
      continue;
    const auto address = each.address();
    const auto id = NoteMapping::recordId(address);
    ledger_->set(id, each.before ? std::optional(*each.before) : std::nullopt);
    --summary_.written;
    ++summary_.failed;
    sync_.warn_("Notes: a note could not be written; it stays as it was and is tried again later");
    sync_.track(engine_, address, id, Settled::No);
  }
  sync_.store_->location().dropStaged();
  // Let go of before the ledger is written out, which holds its text a few times over.
  std::deque<Written>().swap(written_);
  committed_ = true;
  engine_.commitOwnChanges();
  ledger_->flush();
  return summary_;
}

NoteSync::FolderCheck NoteSync::checkFolder(SyncEngine& engine) {
  using State = NotesLocation::Presence::State;
  const auto presence = store_->location().presence();
  if (presence.state == State::Present) {
    auto check = checkIdentity(engine, presence);
    checkedFolder_ = check.usable ? presence.identity : std::nullopt;
    return check;
  }
  checkedFolder_.reset();
  std::string problem = presence.folder + " " + presence.problem;
  if (presence.state == State::Unusable || presence.notesFolder || ledgers_(engine.calendarId())->holdsAny())
    return {false, false, std::move(problem)};
  return {true, true, std::move(problem)};
}

NoteSync::FolderCheck NoteSync::checkIdentity(SyncEngine& engine, const NotesLocation::Presence& presence) {
  if (!memory_ || !presence.identity) return {};
  const auto& now = *presence.identity;
  if (kept_ == now) return {};
  if (!kept_) kept_ = memory_->recall();
  if (kept_ && *kept_ != now && ledgers_(engine.calendarId())->holdsAny() && !holdsLedgerFolder(engine)) {
    return {false, false,
            presence.folder +
                " is not the folder the notes were in step with and holds none of their event folders"};
  }
  memory_->keep(now);
  kept_ = now;
  return {};
}

bool NoteSync::holdsLedgerFolder(SyncEngine& engine) {
  std::unordered_set<std::string> eventIds;
  ledgers_(engine.calendarId())->forEachId([&](std::string_view id) {
    if (auto parts = NoteMapping::addressIn(id)) eventIds.emplace(parts->first);
  });
  auto events = store_->location().events(false);
  if (!events) return false;
  for (const auto& folder : events->folders()) {
    const auto id = EventNotesStore::idIn(*folder);
    if (id && eventIds.contains(*id)) return true;
  }
  return false;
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
    if (tracked_ && tracked_->engine == &engine && !whole && !walkWhole_)
      changed = engine.changedSince(tracked_->mark);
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

void NoteSync::visit(SyncEngine& engine, NoteCheck mode, const NoteAddress& address,
                     const models::EventSeries& series, NoteLedger& ledger,
                     const std::function<bool(const std::string&)>& isDeleted, NoteSyncSummary& summary,
                     Run& run) {
  if (!EventNotesStore::usablePath(address.path)) {
    ++summary.refused;
    warn_("Notes: refused the note path \"" + sharing::SharingLog::shown(address.path.substr(0, 200)) +
          "\", which would leave its event's folder");
    return;
  }
  Visit visit{address,
              NoteMapping::recordId(address),
              NotesEvent{series.id, series.title},
              std::nullopt,
              std::nullopt,
              mode};
  const auto record = engine.state().record(visit.id);
  // The record as a note (as `NoteMapping::rebuild` reads it), looked at where the record holds
  // it: a text body under an id that reads as an address.
  const std::string* body = record && NoteMapping::addressIn(visit.id)
                                ? sharing::sync::textOf(*record, SharedField::NOTE_BODY)
                                : nullptr;
  if (!audience_->toCoDevice() && privacy_->isPrivate(address)) {
    ledger.set(visit.id, std::nullopt);
    if (record && (!body || !sharing::sync::textOf(*record, SharedField::NOTE_AUTHOR))) {
      engine.remove(visit.id);
      ++summary.published;
    }
    return;
  }
  if (audience_->toCoDevice() && record && record->get(SharedField::NOTE_PRIVATE)) {
    const auto* flag = sharing::sync::valueOf<SharedValue::Flag>(*record, SharedField::NOTE_PRIVATE);
    privacy_->setPrivate(address, body && flag && flag->value);
  }
  // The ledger's entry as it holds it; valid until the ledger next changes, below.
  const SyncedVersion* entry = ledger.find(visit.id);
  std::optional<SyncedVersion> converted;
  if (entry && (!isFingerprint(entry->fingerprint) || entry->text == entry->fingerprint)) {
    // A text-form entry: its fingerprint field is the note's text.
    const std::string& text = entry->fingerprint;
    converted = SyncedVersion{fingerprint_(text), text, std::nullopt, std::nullopt};
    entry = &*converted;
  }
  // Nothing arrived for this note since the ledger's version: an incoming pass would leave it
  // as it is whatever the file holds, so the file is not read at all.
  if (mode == NoteCheck::INCOMING && body && entry && entry->text == *body) return;
  if (localText(visit.event, address.path, visit.local) != Local::Read) {
    ++summary.failed;
    warn_("Notes: left alone the note \"" + sharing::SharingLog::shown(address.path.substr(0, 200)) +
          "\" of the event \"" + sharing::SharingLog::shown(series.title.substr(0, 200)) +
          "\", which is not a plain file of UTF-8 text");
    return;
  }
  // In step: the file holds the record's text, and the ledger's version is that very text
  // with its fingerprint. Deciding would keep the entry as it is and do nothing.
  if (body && visit.local && *visit.local == *body && entry && entry->text == *visit.local &&
      (converted ? entry->fingerprint == fingerprint_(*visit.local)
                 : ledger.fingerprintHolds(*entry, fingerprintId_, fingerprint_))) {
    return;
  }
  RemoteNote::Variant remote = RemoteNote::Absent{};
  if (body) {
    const std::string* base = sharing::sync::textOf(*record, SharedField::NOTE_BASE);
    remote = RemoteNote::Present{*body, base ? *base : std::string()};
  } else if (isDeleted(visit.id)) {
    remote = RemoteNote::Deleted{};
  }
  if (entry) visit.entry = *entry;
  if (visit.entry) {
    if (auto agreed = unagreed(run, visit, remote)) visit.entry = std::move(*agreed);
  }
  auto decision = decide(mode, visit.entry, remote, visit.local, fingerprint_);
  std::optional<SyncedVersion> before;
  if (const auto* held = ledger.find(visit.id)) before = *held;
  if (!carryOut(engine, visit, decision, ledger, summary)) return;
  ledger.set(visit.id, decision.ledger);
  if (const auto* write = std::get_if<NoteAction::Write>(&decision.action))
    run.wrote(visit.address, visit.event, write->body, std::move(before));
}

std::optional<std::optional<SyncedVersion>> NoteSync::unagreed(Run& run, const Visit& visit,
                                                               const RemoteNote::Variant& remote) {
  const SyncedVersion& entry = *visit.entry;
  const auto* present = std::get_if<RemoteNote::Present>(&remote);
  if (present) {
    // Made from ours, or ours or the local text itself: nothing concurrent.
    if (present->madeFrom == entry.fingerprint || (visit.local && *visit.local == present->body) ||
        entry.text == present->body || fingerprint_(present->body) == entry.fingerprint ||
        (visit.local && present->madeFrom == fingerprint_(*visit.local))) {
      return std::nullopt;
    }
  } else if (!std::holds_alternative<RemoteNote::Deleted>(remote) || !visit.local) {
    return std::nullopt;
  }
  const std::vector<NoteVersion>* versions = run.versions(visit.id, false);
  if (!versions) return std::nullopt;
  // The latest of this device's versions with this fingerprint published before `before`.
  auto ownVersion = [versions](const std::string& fingerprint, std::int32_t before) {
    const NoteVersion* found = nullptr;
    for (const auto& version : *versions) {
      if (version.seq < before && version.fingerprint == fingerprint) found = &version;
    }
    return found;
  };
  constexpr auto kAny = std::numeric_limits<std::int32_t>::max();
  const NoteVersion* ours = ownVersion(entry.fingerprint, kAny);
  if (!ours) return std::nullopt;
  const std::vector<NoteVersion>* every = run.versions(visit.id, true);
  // A version with this fingerprint from any lane.
  auto anyVersion = [every](const std::string& fingerprint) -> const NoteVersion* {
    if (!every) return nullptr;
    const auto found = std::find_if(every->begin(), every->end(), [&](const NoteVersion& version) {
      return version.fingerprint == fingerprint;
    });
    return found == every->end() ? nullptr : &*found;
  };

  // The versions ours came from, newest first, with their texts where this device has them.
  std::vector<SyncedVersion> earlier;
  std::vector<std::string> seen{entry.fingerprint};
  for (const NoteVersion* at = ours; at && !at->base.empty();) {
    if (std::find(seen.begin(), seen.end(), at->base) != seen.end()) break;
    seen.push_back(at->base);
    const NoteVersion* previous = ownVersion(at->base, at->seq);
    const NoteVersion* known = previous ? previous : anyVersion(at->base);
    std::optional<std::string> text;
    if (known) {
      text = known->body;
    } else if (entry.madeFrom == at->base) {
      text = entry.madeFromText;
    }
    earlier.push_back(SyncedVersion{at->base, std::move(text), std::nullopt, std::nullopt});
    at = previous;
  }

  if (present) {
    // Follow the remote version back through the versions the lanes hold: to ours, it is a
    // later one; to one ours came from, or to none, it never saw ours.
    std::vector<std::string> followed;
    for (std::string from = present->madeFrom;;) {
      if (from == entry.fingerprint) return std::nullopt;
      for (const auto& version : earlier) {
        if (version.fingerprint == from) return std::optional<SyncedVersion>(version);
      }
      if (from.empty()) return std::optional<SyncedVersion>();
      if (std::find(followed.begin(), followed.end(), from) != followed.end()) break;
      followed.push_back(from);
      const NoteVersion* version = anyVersion(from);
      if (!version) break;
      from = version->base;
    }
  }
  // Whether the remote version saw ours cannot be told from it. Once the partners confirmed
  // ours, it stands as agreed; until then, it is as if ours and every publish of ours that is
  // not confirmed either had not been made.
  const std::int32_t confirmed = run.confirmed();
  if (ours->seq < confirmed) return std::nullopt;
  for (const auto& version : earlier) {
    const NoteVersion* mine = ownVersion(version.fingerprint, kAny);
    if (!mine || mine->seq < confirmed) return std::optional<SyncedVersion>(version);
  }
  return std::optional<SyncedVersion>();
}

bool NoteSync::carryOut(SyncEngine& engine, const Visit& visit, const NoteDecision& decision,
                        NoteLedger& ledger, NoteSyncSummary& summary) {
  const auto& path = visit.address.path;
  auto failed = [&] {
    ++summary.failed;
    warn_("Notes: a note could not be written; it stays as it was and is tried again later");
    return false;
  };
  return std::visit(
      [&](const auto& action) -> bool {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, NoteAction::Nothing>) {
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Write>) {
          // The remote text over a note unchanged since the ledger's version, or where none is:
          // a crash before the pass's sync of the folder leaves the old document or the whole new
          // one, never a torn one to take for an edit, and the ledger that names the new version
          // is saved only after that sync (`Run::finish`). An incoming pass stages a new one, to
          // be put in place then; a second visit of its address meanwhile finds no document,
          // which an incoming pass leaves alone.
          const auto syncs = visit.mode == NoteCheck::INCOMING ? NotesLocation::WriteSyncs::Staged
                                                               : NotesLocation::WriteSyncs::Deferred;
          if (!writeIfStillLocal(visit, action.body, syncs, failed)) return false;
          ++summary.written;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Remove>) {
          auto document = store_->documentAt(visit.event, path, false);
          if (!document) return true;
          // Removed only while it still holds what was read, looked at last as it goes.
          std::string now;
          const auto read = EventNotesStore::readFrom(document, now);
          if (!sameLocal(visit, read, now)) {
            warn_(kChangedDuringPass);
            return false;
          }
          if (!document->removeOver(now) || store_->documentAt(visit.event, path, false)) {
            // Still what was read: the removal failed; else the user changed it meanwhile.
            if (stillLocal(visit)) return failed();
            return false;
          }
          ++summary.removed;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Publish>) {
          publish(engine, visit.address, action.body, action.madeFrom);
          ++summary.published;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Withdraw>) {
          // A note read as gone because the folder went away during the pass, or another took
          // its place, was not deleted.
          const auto presence = store_->location().presence();
          if (presence.state != NotesLocation::Presence::State::Present ||
              (checkedFolder_ && presence.identity != checkedFolder_)) {
            ++summary.failed;
            warn_("Notes: the notes folder went away or was replaced during the pass; no note is withdrawn");
            return false;
          }
          engine.remove(visit.id);
          ++summary.published;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Merge>) {
          if (!writeIfStillLocal(visit, action.body, NotesLocation::WriteSyncs::Each, failed)) return false;
          publish(engine, visit.address, action.body, action.madeFrom);
          ++summary.published;
          ++summary.merged;
          return true;
        } else {
          static_assert(std::is_same_v<A, NoteAction::Conflict>);
          if (!stillLocal(visit)) return false;
          auto copy = conflictName(path, [&](const std::string& candidate) {
            return store_->documentAt(visit.event, candidate, false) != nullptr;
          });
          // The local text must be safe in its copy before the note's own path is overwritten,
          // which it is only while it still holds that text; the copy goes where nothing is.
          const auto missing = [](EventNotesStore::Reading read, const std::string&) {
            return read == EventNotesStore::Reading::Missing;
          };
          if (store_->writeUnchanged(visit.event, copy, missing, action.local,
                                     NotesLocation::WriteSyncs::Each) != EventNotesStore::Writing::Written)
            return failed();
          NoteAddress copyAddress{visit.address.eventId, copy};
          publish(engine, copyAddress, action.local, "");
          ledger.set(NoteMapping::recordId(copyAddress),
                     NoteReconciler::Decision(std::nullopt, fingerprint_).version(action.local));
          if (!writeIfStillLocal(visit, action.remote, NotesLocation::WriteSyncs::Each, failed)) return false;
          ++summary.conflicts;
          return true;
        }
      },
      decision.action);
}

void NoteSync::publish(SyncEngine& engine, const NoteAddress& address, const std::string& body,
                       const std::string& madeFrom) {
  std::string id = NoteMapping::recordId(address);
  std::optional<std::string> author;
  if (auto record = engine.state().record(id)) {
    if (auto note = NoteMapping::rebuild(*record)) author = note->author;
  }
  bool isPrivate = privacy_->isPrivate(address);
  sharing::sync::FieldChanges changes;
  changes.put(SharedField::RELATION, SharedValue(SharedValue::Text{"NOTE"}));
  changes.put(SharedField::PARENT_ID, SharedValue(SharedValue::Text{address.eventId}));
  changes.put(SharedField::NOTE_PATH, SharedValue(SharedValue::Text{address.path}));
  changes.put(SharedField::NOTE_BODY, SharedValue(SharedValue::Text{body}));
  changes.put(SharedField::NOTE_BASE, SharedValue(SharedValue::Text{madeFrom}));
  if (author) changes.put(SharedField::NOTE_AUTHOR, SharedValue(SharedValue::Text{*author}));
  if (audience_->toCoDevice())
    changes.put(SharedField::NOTE_PRIVATE, SharedValue(SharedValue::Flag{isPrivate}));
  engine.edit(id, changes);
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
  // note or a claim; anything else of that shape is the user's.
  auto dropLeftover = [&](const std::string& path, NotesDocument& document) {
    const std::string name = document.name();
    const auto target = atomicWriteTarget(name);
    if (!target || !(target->ends_with(".md") || *target == EventNotesStore::kClaimFile)) return;
    if (!document.isWriteLeftover() || run.recorded({series.id, path})) return;
    document.remove();
    warn_("Notes: removed \"" + sharing::SharingLog::shown(path.substr(0, 200)) +
          "\", left by a write that did not finish");
  };
  auto take = [&](std::string path, NotesDocument& document) {
    if (path.ends_with(".md")) {
      paths.push_back(std::move(path));
    } else {
      dropLeftover(path, document);
    }
  };
  const NotesEvent event{series.id, series.title};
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

void NoteSync::NoteIndex::put(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) found = byEvent.try_emplace(std::string(eventId)).first;
  auto& paths = found->second;
  const auto at = std::lower_bound(paths.begin(), paths.end(), path);
  if (at == paths.end() || *at != path) paths.emplace(at, path);
}

void NoteSync::NoteIndex::drop(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) return;
  auto& paths = found->second;
  const auto at = std::lower_bound(paths.begin(), paths.end(), path);
  if (at != paths.end() && *at == path) paths.erase(at);
  if (paths.empty()) byEvent.erase(found);
}

void NoteSync::NoteIndex::add(std::string_view eventId, std::string_view path) {
  auto found = byEvent.find(std::string(eventId));
  if (found == byEvent.end()) found = byEvent.try_emplace(std::string(eventId)).first;
  found->second.emplace_back(path);
}

void NoteSync::NoteIndex::sort() {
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
  const auto known = knownEvents();
  if (!store_->migrateIfNeeded(*known->list)) return {};
  // The folders found while listing are re-used by the pass.
  EventNotesStore::PassScope scope(*store_);
  const EventsById& events = known->byId;
  Checked checked{&engine, known, store_->migrations()};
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
  for (const auto& [id, series] : events) {
    auto folder = store_->findEventFolder(NotesEvent{series->id, series->title});
    if (!folder) continue;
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
  checked_ = std::move(checked);
  return summary;
}

std::optional<NoteSyncSummary> NoteSync::checkChanged(SyncEngine& engine,
                                                      const std::vector<std::string>& changed) {
  if (!checked_ || checked_->engine != &engine || !tracked_ || tracked_->engine != &engine)
    return std::nullopt;
  if (!checkFolder(engine).usable) return NoteSyncSummary{};
  // The watch that names the changes follows no link below "Events" and hears of a write to a
  // file only through the folder it was made in: with a link, or a file system that does not
  // tell every change, below "Events", what it names cannot stand for what the full check would
  // find; the folders of files with other names are read every time, as if named.
  const auto unwatched = store_->location().unwatched();
  if (!unwatched) return std::nullopt;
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
  names.insert(unwatched->begin(), unwatched->end());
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
  Checked checked{&engine, known, store_->migrations()};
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
  checked_ = std::move(checked);
  return summary;
}

}  // namespace vostrelle::notes
