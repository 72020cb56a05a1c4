#include <deque>

#include "base/errors.h"
#include "notes/note_sync.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::notes {

using sharing::sync::NoteAction;
using sharing::sync::NoteMapping;
using sharing::sync::NoteReconciler;
using sharing::sync::SharedField;
using sharing::sync::SharedValue;
using sharing::sync::SyncEngine;

namespace {

// Told when a note is left as it is because the user changed it after the pass read it.
constexpr const char* kChangedDuringPass =
    "Notes: a note changed while the pass ran; it is left for the next full check";

}  // namespace

bool NoteSync::sameLocal(const Visit& visit, EventNotesStore::Reading read, const std::string& text) {
  if (read == EventNotesStore::Reading::Unreadable || read == EventNotesStore::Reading::Saving ||
      read == EventNotesStore::Reading::TooLarge)
    return false;
  if (read == EventNotesStore::Reading::Read && !standsForNoNote(visit.address.path, text))
    return visit.local == text;
  return !visit.local;
}

bool NoteSync::stillLocal(const Visit& visit) {
  std::string text;
  if (!sameLocal(
          visit,
          EventNotesStore::readFrom(store_->documentAt(visit.event, visit.address.path, false), text, true),
          text)) {
    warn_(kChangedDuringPass);
    return false;
  }
  return true;
}

bool NoteSync::writeIfStillLocal(const Visit& visit, const std::string& text, const std::string* base,
                                 NotesLocation::WriteSyncs syncs, const std::function<bool()>& failed) {
  const auto unchanged = [&](EventNotesStore::Reading read, const std::string& now) {
    return sameLocal(visit, read, now);
  };
  const bool journaled = journal_ && base;
  if (journaled) {
    // A staged note is put in place only at the end of the pass, after one sync of the journal.
    // Where the location can, the entry is made durable just before the note takes its name.
    journal_->add({journalCalendar_, visit.id, fingerprint_(text), *base, true, text, visit.local});
    if (syncs != NotesLocation::WriteSyncs::Staged && !journalBeforeNaming_) journal_->sync();
  }
  const auto written = store_->writeUnchanged(visit.event, visit.address.path, unchanged, text, syncs);
  if (written != EventNotesStore::Writing::Written && journaled) {
    // A note gone from its path after a crash is taken for the user's removal of what the journal
    // says was written there (`Run::recognise`): only while that write is not known to have missed.
    journal_->add(NoteWriteJournal::Entry::notWritten(journalCalendar_, visit.id));
    if (syncs != NotesLocation::WriteSyncs::Staged) journal_->sync();
  }
  switch (written) {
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

NoteSync::Run::~Run() {
  if (sync_.journalBeforeNaming_) sync_.store_->location().setBeforeNaming({});
  sync_.journalBeforeNaming_ = false;
  if (committed_) return;
  sync_.store_->takePlaces(false);
  sync_.store_->location().dropStaged();
  if (sync_.journal_) sync_.journal_->dropPending();
  try {
    engine_.commitOwnChanges();
    sync_.removals_->keep();
  } catch (const std::exception&) {
    // Taken back out of the engine; the error that cut the pass short is the one to report.
  }
}

void NoteSync::Run::wrote(const NoteAddress& address, const NotesEvent& event, const std::string& body,
                          std::optional<NoteVersion> before) {
  auto shared = written_.empty() || written_.back().event->event != event ||
                        written_.back().event->id != address.eventId
                    ? std::make_shared<const WrittenEvent>(WrittenEvent{address.eventId, event})
                    : written_.back().event;
  written_.push_back({address.path, std::move(shared), textDigest(body),
                      before ? std::make_unique<const NoteVersion>(std::move(*before)) : nullptr});
}

NoteSyncSummary NoteSync::Run::finish() {
  // Where the location runs the journal's sync itself, it does so once the staged notes are
  // durable, just before they take their names.
  if (sync_.journal_ && !sync_.journalBeforeNaming_) sync_.journal_->sync();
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
    // Told in the journal too, so that after a crash the note gone from its path is not taken
    // for its user's removal of the text written.
    if (sync_.journal_) sync_.journal_->add(NoteWriteJournal::Entry::notWritten(sync_.journalCalendar_, id));
    settled_.erase(id);
    --summary_.written;
    ++summary_.failed;
    sync_.warn_("Notes: a note could not be written; it stays as it was and is tried again later");
    sync_.track(engine_, address, id, Settled::No);
  }
  if (sync_.journal_) sync_.journal_->sync();
  sync_.store_->location().dropStaged();
  // Let go of before the ledger is written out, which holds its text a few times over.
  std::deque<Written>().swap(written_);
  forgetPlacesTaken();
  committed_ = true;
  engine_.commitOwnChanges();
  sync_.removals_->keep();
  ledger_->flush();
  sync_.store_->takePlaces(mode_ == NoteCheck::FULL);
  if (sync_.journal_) sync_.journal_->clear();
  // The notes not visited, and those recognised, are not in step as far as anything kept
  // tells: the next pass and check go over every note.
  if (cutShort_ || recognised_) {
    sync_.tracked_.reset();
    sync_.checked_.reset();
  }
  // Only once the entries that took their place are durable.
  if (!settled_.empty()) {
    for (const auto& id : settled_) (*forgotten_)->set(id, std::nullopt);
    (*forgotten_)->flush();
  }
  return summary_;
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
          if (!writeIfStillLocal(visit, action.body, &action.body, syncs, failed)) return false;
          ++summary.written;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Remove>) {
          auto document = store_->documentAt(visit.event, path, false);
          if (!document) return true;
          // Removed only while it still holds what was read, looked at last as it goes.
          std::string now;
          const auto read = EventNotesStore::readFrom(document, now, true);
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
          if (!carries(engine, visit, visit.address, action.body, action.madeFrom, summary)) return false;
          publish(engine, visit.address, action.body, action.madeFrom);
          ++summary.published;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Withdraw>) {
          // A note read as gone because the folder went away during the pass, or another took
          // its place, was not deleted.
          if (!guard_.stillChecked()) {
            ++summary.failed;
            warn_("Notes: the notes folder went away or was replaced during the pass; no note is withdrawn");
            return false;
          }
          // What it holds of the other lanes as it removes the note: an edit it has not taken in
          // is not removed by it.
          const auto held = engine.laneSummaries();
          const auto removal = engine.remove(visit.id);
          OwnRemovals::Removal own{removal.stamp, {}, visit.entry ? visit.entry->fingerprint : ""};
          for (const auto& [lane, at] : held) {
            if (lane != engine.lane()) own.held.emplace(lane, at);
          }
          removals_->put(visit.id, std::move(own));
          ++summary.published;
          return true;
        } else if constexpr (std::is_same_v<A, NoteAction::Merge>) {
          if (!carries(engine, visit, visit.address, action.body, action.madeFrom, summary)) return false;
          // Made from the remote text, which the merge's entry keeps as its base.
          const auto& made = decision.ledger ? decision.ledger->baseText : std::nullopt;
          if (!writeIfStillLocal(visit, action.body, made ? &*made : nullptr, NotesLocation::WriteSyncs::Each,
                                 failed))
            return false;
          publish(engine, visit.address, action.body, action.madeFrom);
          ++summary.published;
          ++summary.merged;
          return true;
        } else {
          static_assert(std::is_same_v<A, NoteAction::Conflict>);
          if (!stillLocal(visit)) return false;
          // A name where anything is (a link to nothing, a folder) is passed over like a note's.
          auto copy = files::conflictName(
              path, [&](const std::string& candidate) { return store_->occupied(visit.event, candidate); });
          NoteAddress copyAddress{visit.address.eventId, copy};
          if (!carries(engine, visit, copyAddress, action.local, "", summary)) return false;
          // The local text must be safe in its copy before the note's own path is overwritten,
          // which it is only while it still holds that text; the copy goes where nothing is.
          const auto missing = [](EventNotesStore::Reading read, const std::string&) {
            return read == EventNotesStore::Reading::Missing;
          };
          if (store_->writeUnchanged(visit.event, copy, missing, action.local,
                                     NotesLocation::WriteSyncs::Each) != EventNotesStore::Writing::Written)
            return failed();
          publish(engine, copyAddress, action.local, "");
          ledger.set(NoteMapping::recordId(copyAddress),
                     NoteReconciler::Decision(std::nullopt, fingerprint_).version(action.local));
          if (!writeIfStillLocal(visit, action.remote, &action.remote, NotesLocation::WriteSyncs::Each,
                                 failed))
            return false;
          ++summary.conflicts;
          warn_("Notes: kept the local text of \"" + shownNote(visit.event.title, path) + "\" in \"" +
                shownNote(visit.event.title, copy) + "\" beside the shared one: " + why(visit, decision) +
                ", and no text of a version both came from is held here to merge them against");
          return true;
        }
      },
      decision.action);
}

bool NoteSync::carries(const SyncEngine& engine, const Visit& visit, const NoteAddress& address,
                       const std::string& body, const std::string& madeFrom, NoteSyncSummary& summary) {
  const std::string id = NoteMapping::recordId(address);
  const auto changes = changesFor(engine, address, body, madeFrom);
  // JSON writes a byte of text as at most six ("\u001f"), and the rest of a note's change and its
  // seals take far less than the slack: a change this far below the limit fits without being
  // measured, so that only a big one is serialised and sealed twice.
  constexpr std::size_t kSlack = 64 * 1024;
  std::size_t texts = id.size();
  for (const SharedField field : {SharedField::PARENT_ID, SharedField::NOTE_PATH, SharedField::NOTE_BODY,
                                  SharedField::NOTE_BASE, SharedField::NOTE_AUTHOR}) {
    if (const std::string* text = sharing::sync::textOf(changes, field)) texts += text->size();
  }
  if (texts * 6 + kSlack < SyncEngine::kMaxEnvelopeSize || engine.fits(id, changes)) return true;
  ++summary.skipped;
  warn_("Notes: skipped \"" + shownNote(visit.event.title, visit.address.path) + "\": its text of " +
        std::to_string(body.size()) + " bytes is more than one change can carry (an envelope holds at most " +
        std::to_string(SyncEngine::kMaxEnvelopeSize) + " bytes); it stays as it is, unshared");
  return false;
}

void NoteSync::publish(SyncEngine& engine, const NoteAddress& address, const std::string& body,
                       const std::string& madeFrom) {
  engine.edit(NoteMapping::recordId(address), changesFor(engine, address, body, madeFrom));
}

sharing::sync::FieldChanges NoteSync::changesFor(const SyncEngine& engine, const NoteAddress& address,
                                                 const std::string& body, const std::string& madeFrom) const {
  std::string id = NoteMapping::recordId(address);
  std::optional<std::string> author;
  if (auto record = engine.state().record(id)) {
    if (NoteMapping::addressIn(id) && sharing::sync::textOf(*record, SharedField::NOTE_BODY))
      author = sharing::sync::optionalTextOf(*record, SharedField::NOTE_AUTHOR);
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
  return changes;
}

}  // namespace vostrelle::notes
