#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "logging/logger.h"
#include "notes/note_sync.h"
#include "notes/notes_layout.h"
#include "sharing/sync/note_merge.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::notes {

namespace {

// How many lines `to` adds, drops or changes against `from`.
std::int64_t linesChanged(std::string_view from, std::string_view to) {
  std::int64_t changed = 0;
  for (const auto& hunk : sharing::sync::NoteMerge::hunks(sharing::sync::NoteMerge::lines(from),
                                                          sharing::sync::NoteMerge::lines(to)))
    changed += std::max<std::int64_t>(hunk.end - hunk.start, static_cast<std::int64_t>(hunk.lines.size()));
  return changed;
}

}  // namespace

using sharing::sync::NoteAction;
using sharing::sync::NoteMapping;
using sharing::sync::NoteReconciler;
using sharing::sync::NoteRule;
using sharing::sync::SharedField;
using sharing::sync::SharedValue;
using sharing::sync::SyncEngine;

// Every note this system may take in and write is read back.
static_assert(NotesLayout::kMostNoteBytes >= sharing::sync::LaneEnvelope::kMaxOlderSize);

bool NoteSync::isFingerprint(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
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

NoteDecision NoteSync::decide(NoteCheck mode, const std::optional<NoteVersion>& entry,
                              const RemoteNote::Variant& remote, const std::optional<std::string>& local,
                              const Fingerprint& fingerprint, const Descent& descent) {
  NoteReconciler::Decision decision(entry, fingerprint);
  const bool absent = std::holds_alternative<RemoteNote::Absent>(remote);
  const bool deleted = std::holds_alternative<RemoteNote::Deleted>(remote);
  const auto* present = std::get_if<NoteVersion>(&remote);
  const bool incoming = mode == NoteCheck::INCOMING;
  // Every answer names the rule that gave it.
  const auto by = [](NoteRule rule, NoteDecision made) {
    made.rule = rule;
    return made;
  };
  const auto nothing = [&](NoteRule rule, std::optional<NoteVersion> kept) {
    return by(rule, {NoteAction::Nothing{}, std::move(kept)});
  };

  if (absent && !local) return nothing(NoteRule::NothingAnywhere, std::nullopt);
  if (absent && incoming) return nothing(NoteRule::NotSharedWaits, entry);
  if (absent) return by(NoteRule::NotShared, decision.share(local));
  if (!local && deleted) return nothing(NoteRule::GoneOnBothSides, std::nullopt);
  // The local text's fingerprint: the record's, where it is the record's text.
  std::optional<std::string> localFp;
  if (local) localFp = present && *local == present->text ? present->fingerprint : fingerprint(*local);
  if (present && local && *local == present->text) {
    if (entry && entry->fingerprint == *localFp) {
      NoteVersion kept = *entry;
      kept.text = *local;
      return nothing(NoteRule::SameText, std::move(kept));
    }
    return nothing(NoteRule::SameText, NoteVersion{*localFp, *local});
  }
  std::optional<std::string> entryFp = entry ? std::optional(entry->fingerprint) : std::nullopt;
  // A remote version made from the local text is a later edit of it, and taken, only once it
  // changed since the version in step. While it is still that version, a local text equal to its
  // base is an undo (a line just added taken out again, a note emptied back), which is the user's
  // own edit: taken for stale, it would be written over with the text they just undid.
  if (present && local && present->base == *localFp && (!entryFp || present->fingerprint != *entryFp)) {
    return by(NoteRule::MadeFromLocalText, decision.takeRemote(remote));
  }
  const bool localUnchanged = localFp == entryFp;
  // A present remote version weighed against the ledger's: none when it is made from it.
  auto concurrent = [&]() -> std::optional<sharing::sync::NoteDescent> {
    if (!present || !entry || present->base == entry->fingerprint) return std::nullopt;
    auto standing = descent(*entry, *present);
    if (standing.descends) return std::nullopt;
    return standing;
  };
  if (localUnchanged) {
    // An entry made from no version ("mf":"") names a base too: the empty one a first version
    // of the note states.
    if (present && entry && (!entry->base.empty() || entry->baseNamed) && present->base == entry->base &&
        present->base != entry->fingerprint) {
      if (incoming) return nothing(NoteRule::FromOurEarlierBase, entry);
      return by(NoteRule::FromOurEarlierBase, decision.merged(entry->baseText, *local, *present));
    }
    // Made without the agreed text, which the file still holds: written over it, it would drop
    // every line the agreed text has and the remote one never saw.
    if (auto standing = concurrent()) {
      if (incoming) return nothing(NoteRule::MadeWithoutAgreed, entry);
      return by(NoteRule::MadeWithoutAgreed, decision.merged(standing->base, *local, *present));
    }
    return by(NoteRule::RemoteChanged, decision.takeRemote(remote));
  }
  if (incoming) return nothing(NoteRule::LocalEditWaits, entry);
  std::optional<std::string> remoteFp = present ? std::optional(present->fingerprint) : std::nullopt;
  if (remoteFp == entryFp) return by(NoteRule::LocalEdit, decision.share(local));
  if (!local)
    return by(NoteRule::LocalGoneRemoteChanged,
              {NoteAction::Write{*present->text}, NoteVersion{present->fingerprint, present->text}});
  if (!present) return by(NoteRule::LocalEditDeletedRemotely, decision.share(local));
  if (auto standing = concurrent()) {
    // The agreed text is no base for a version made without it: its lines would read as
    // removed by the remote side.
    return by(NoteRule::BothEditedWithoutAgreed, decision.merged(standing->base, *local, *present));
  }
  std::optional<std::string> base;
  if (entry && entry->text && fingerprint(*entry->text) == entry->fingerprint) base = entry->text;
  return by(NoteRule::BothEdited, decision.merged(base, *local, *present));
}

std::int32_t NoteSync::nameClaimCopies(const std::unordered_map<std::string, std::string>& found) {
  std::unordered_set<std::string> copies;
  std::int32_t notes = 0;
  // Looked at even when no event has a folder: a folder no event took is named all the same.
  auto events = store_->location().events(false);
  if (events) {
    std::unordered_set<std::string> kept;
    for (const auto& [id, name] : found) kept.insert(name);
    const auto shown = [](const std::string& folderName) {
      return "\"Events/" + logger::Logger::shown(decodeUtf8Lossy(folderName.substr(0, 200))) + "\"";
    };
    const auto counted = [](std::int32_t here) {
      return std::to_string(here) + (here == 1 ? " note is" : " notes are");
    };
    for (const auto& folder : events->folders()) {
      const std::string name = folder->name();
      if (kept.contains(name)) continue;
      const auto id = EventNotesStore::idIn(*folder);
      const auto original = id ? found.find(*id) : found.end();
      // A folder of no event: one claimed by an event not shared, or a hidden one of some tool.
      if (id ? original == found.end() : name.starts_with(".")) continue;
      std::int32_t here = 0;
      for (const auto& [path, document] : documentsBelow(*folder, "")) {
        if (path.ends_with(".md")) ++here;
      }
      // A folder without a claim that no event took (a copy whose claim file the user deleted,
      // say) holds notes no lookup reaches either: named too, while it holds any.
      if (!id && here == 0) continue;
      notes += here;
      std::string copy = name + '\n' + id.value_or("") + '\n' + (id ? original->second : "");
      if (!toldCopies_.contains(copy)) {
        if (id) {
          warn_(
              "Notes: the folder " + shown(name) + " holds the claim (\"" +
              std::string(EventNotesStore::kClaimFile) + "\") of the event kept in " +
              shown(original->second) + ", so its " + counted(here) +
              " not synced; move them into that folder, or delete the claim file in the copy and give it an "
              "event of its own");
        } else {
          warn_("Notes: the folder " + shown(name) + " has no claim file (\"" +
                std::string(EventNotesStore::kClaimFile) + "\") and no event took it, so its " +
                counted(here) +
                " not synced; give it the title of an event that has no folder yet, or move them into an "
                "event's folder");
        }
      }
      copies.insert(std::move(copy));
    }
  }
  toldCopies_ = std::move(copies);
  return notes;
}

NoteSync::Local NoteSync::localText(const NotesEvent& event, const std::string& path,
                                    std::optional<std::string>& out,
                                    std::optional<NotesDocument::NotANote>& notANote) {
  out.reset();
  std::string text;
  auto read = store_->readAt(event, path, text, true, &notANote);
  if (read == EventNotesStore::Reading::Unreadable) return notANote ? Local::NotANote : Local::Unreadable;
  if (read == EventNotesStore::Reading::TooLarge) return Local::TooLarge;
  if (read == EventNotesStore::Reading::Saving) return Local::Saving;
  if (read == EventNotesStore::Reading::Read && !standsForNoNote(path, text)) out = std::move(text);
  return Local::Read;
}

const std::vector<NoteVersion>* NoteSync::Run::versions(const std::string& recordId, bool everyLane) {
  if (!allVersions_ || versionsOf_ != recordId) {
    ownVersions_.reset();
    allVersions_.reset();  // before the next is read, so that two notes' are never held at once
    allVersions_ = engine_.noteVersions(recordId);
    versionsOf_ = recordId;
  }
  if (!everyLane) {
    if (!ownVersions_) {
      const std::string ownLane = engine_.lane();
      ownVersions_.emplace();
      for (const auto& version : *allVersions_) {
        if (version.lane == ownLane) ownVersions_->push_back(version);
      }
    }
    return ownVersions_->empty() ? nullptr : &*ownVersions_;
  }
  return allVersions_->empty() ? nullptr : &*allVersions_;
}

void NoteSync::visit(SyncEngine& engine, NoteCheck mode, const NoteAddress& address,
                     const models::EventSeries& series, NoteLedger& ledger,
                     const std::function<bool(const std::string&)>& isDeleted, NoteSyncSummary& summary,
                     Run& run) {
  // A name that is not UTF-8 cannot travel in a note record, nor be named to a partner: the
  // note stays as it is, and every other note goes on. No record or ledger entry can be at such
  // an address, so one gone from the folder is nothing to tell.
  if (!isWellFormedUtf8(address.path)) {
    const auto id = NoteMapping::recordId(address);
    const auto document = store_->documentAt(NotesEvent{series.id, series.title}, address.path, false);
    if (!document) {
      notNotes_.erase(id);
      return;
    }
    ++summary.skipped;
    // Named once, as a file that is no note is, and again only once it changed.
    auto& told = notNotes_[id];
    const std::string stamp = "name not UTF-8, " + std::to_string(document->modifiedAtEpochMillis());
    if (told == stamp) return;
    told = stamp;
    warn_("Notes: skipped \"" + shownNote(series.title, address.path) +
          "\": its name is not UTF-8 text, which a note shared must be; it stays as it is, unshared");
    return;
  }
  if (!EventNotesStore::usablePath(address.path)) {
    ++summary.refused;
    warn_("Notes: refused the note path \"" + logger::Logger::shown(address.path.substr(0, 200)) +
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
  const NoteVersion* entry = ledger.find(visit.id);
  std::optional<NoteVersion> converted;
  if (entry && (!isFingerprint(entry->fingerprint) || entry->text == entry->fingerprint)) {
    // A text-form entry: its fingerprint field is the note's text.
    const std::string& text = entry->fingerprint;
    converted = NoteVersion{fingerprint_(text), text};
    entry = &*converted;
  }
  // An edit that a removal of ours had not taken in, looked for only where this device recorded
  // a removal of the note.
  std::optional<NoteVersion> unseen;
  sharing::sync::SharedRecordPtr buried;
  if (removals_->find(visit.id) && (buried = engine.state().find(visit.id))) {
    const auto present = body ? NoteMapping::version(*record, fingerprint_) : std::nullopt;
    unseen = unseenByOwnRemoval(run, *buried, present ? &*present : nullptr);
  }
  // Nothing arrived for this note since the ledger's version: an incoming pass would leave it
  // as it is whatever the file holds, so the file is not read at all.
  if (mode == NoteCheck::INCOMING && body && entry && entry->text == *body && !unseen) return;
  std::optional<NotesDocument::NotANote> notANote;
  const Local local = localText(visit.event, address.path, visit.local, notANote);
  // The lookup just found a folder in the place of the event's: its notes are weighed as at a first sync.
  if (run.forgetPlacesTaken() && !ledger.find(visit.id)) entry = nullptr;
  if (local == Local::NotANote) {
    // Left alone like a note that cannot be carried, and named once: named at every run, it
    // would tell nothing new until it changes.
    ++summary.skipped;
    auto& told = notNotes_[visit.id];
    if (told != notANote->version) {
      told = notANote->version;
      warn_("Notes: skipped \"" + shownNote(series.title, address.path) + "\": it is " + notANote->what +
            ", no note; it stays as it is, unshared. Remove it, or give it a name that does not end "
            "in \".md\", to leave it out");
    }
    return;
  }
  if (!notNotes_.empty()) notNotes_.erase(visit.id);
  if (local == Local::Saving) {
    ++summary.settling;
    saving_.insert(visit.id);
    warn_("Notes: a save goes on in the note \"" + logger::Logger::shown(address.path.substr(0, 200)) +
          "\" of the event \"" + logger::Logger::shown(series.title.substr(0, 200)) +
          "\"; it is left for a later run");
    return;
  }
  if (local == Local::TooLarge) {
    ++summary.skipped;
    warn_("Notes: skipped \"" + shownNote(series.title, address.path) + "\": its file is larger than " +
          std::to_string(NotesLayout::kMostNoteBytes) +
          " bytes, more than a note is read at and than one change can carry; it stays as it is, unshared");
    return;
  }
  if (local != Local::Read) {
    ++summary.failed;
    warn_("Notes: left alone the note \"" + logger::Logger::shown(address.path.substr(0, 200)) +
          "\" of the event \"" + logger::Logger::shown(series.title.substr(0, 200)) +
          "\", which is not a plain file of UTF-8 text");
    return;
  }
  // A note of the ledger read as gone would be withdrawn or taken back: not while a folder it
  // may be in cannot be read.
  if (!visit.local && entry && !store_->surelyMissing(visit.event, address.path)) {
    ++summary.failed;
    warn_("Notes: left alone the note \"" + logger::Logger::shown(address.path.substr(0, 200)) +
          "\" of the event \"" + logger::Logger::shown(series.title.substr(0, 200)) +
          "\", as a folder it may be in cannot be read");
    return;
  }
  // In step: the file holds the record's text, and the ledger's version is that very text
  // with its fingerprint. Deciding would keep the entry as it is and do nothing.
  if (!unseen && body && visit.local && *visit.local == *body && entry && entry->text == *visit.local &&
      (converted ? entry->fingerprint == fingerprint_(*visit.local)
                 : ledger.fingerprintHolds(*entry, fingerprintId_, fingerprint_))) {
    return;
  }
  RemoteNote::Variant remote = RemoteNote::Absent{};
  if (body) {
    remote = *NoteMapping::version(*record, fingerprint_);
  } else if (isDeleted(visit.id)) {
    remote = RemoteNote::Deleted{};
  }
  auto descent = [&](const NoteVersion& agreed, const NoteVersion& present) {
    const auto* held = run.versions(visit.id, true);
    return NoteReconciler::descent(
        agreed, present.base, held ? std::span<const NoteVersion>(*held) : std::span<const NoteVersion>(),
        fingerprint_, present.text ? &*present.text : nullptr);
  };
  auto weigh = [&](const NoteVersion* from) {
    visit.entry = from ? std::optional(*from) : std::nullopt;
    visit.against = Visit::Against::Ledger;
    if (visit.entry) {
      auto earlier = unagreed(run, visit, remote);
      if (earlier.state == DecideFrom::State::Earlier) {
        visit.entry = std::move(earlier.earlier);
        visit.against = Visit::Against::Earlier;
      } else if (earlier.state == DecideFrom::State::NoVersion) {
        visit.entry.reset();
        visit.against = Visit::Against::NoVersion;
      }
    }
    return decide(mode, visit.entry, remote, visit.local, fingerprint_, descent);
  };
  // A removal of ours made before an edit of the note was taken in here did not remove that edit:
  // it is shared again over the removal, merged with the note as it is here. Only while the note
  // here is the record's version, where the record was written again since.
  if (unseen && (!body || visit.local == *body)) {
    visit.entry.reset();
    visit.against = Visit::Against::OverOwnRemoval;
    const auto decision = keptOverOwnRemoval(mode, visit, entry, *unseen, remote, descent);
    // Kept beside the note as a conflict copy, it is shared at the next visit, which finds it there.
    if (!act(engine, visit, decision, ledger, summary, run) ||
        !std::holds_alternative<NoteAction::Merge>(decision.action))
      return;
    // What it holds now is in the note, as the version just shared: only what comes after goes in.
    OwnRemovals::Removal taken{*buried->deletedAt(), {}, decision.ledger->fingerprint};
    for (const auto& [lane, point] : engine.laneSummaries()) {
      if (lane != engine.lane()) taken.held.emplace(lane, point);
    }
    removals_->put(visit.id, std::move(taken));
    return;
  }
  const auto* present = std::get_if<NoteVersion>(&remote);
  // The version in step: the ledger's entry, or where the ledger was forgotten and holds none,
  // the forgotten one. Where the local text is still it and this device shared a later version
  // made from it that the record's did not see (`sharedSince`), the full check weighs that
  // version as the local text in step, so that it is merged with the record's or kept beside it.
  // An incoming pass neither follows the record over it nor writes the record's text: it leaves
  // the note to the full check.
  const NoteVersion* inStep = entry;
  if (!inStep && visit.local && present) inStep = run.forgotten(visit.id);
  std::optional<NoteVersion> shared;
  if (inStep && visit.local && present && present->fingerprint != inStep->fingerprint &&
      inStep->fingerprint == fingerprint_(*visit.local))
    shared = sharedSince(run, visit.id, *inStep, *present);
  auto decision = shared ? NoteDecision{} : weigh(entry);
  if (shared) {
    visit.entry = shared;
    visit.against = Visit::Against::SharedSince;
    decision = mode == NoteCheck::FULL
                   ? decide(mode, shared, remote, shared->text, fingerprint_, descent)
                   : NoteDecision{NoteAction::Nothing{}, entry ? std::optional(*entry) : std::nullopt,
                                  NoteRule::LocalEditWaits};
  }
  const auto against = visit.against;
  // No entry, yet a forgotten one that the local text still is: the note follows its record
  // where that is what the forgotten version says to do, and is decided as without it otherwise.
  // A local text that is the user's edit of the forgotten version (`editedSince`) is weighed
  // against it, so that the edit is shared or merged rather than kept beside the record's text.
  if (!shared && !entry && visit.local && !std::holds_alternative<RemoteNote::Absent>(remote)) {
    const auto* forgotten = run.forgotten(visit.id);
    if (forgotten && forgotten->fingerprint == fingerprint_(*visit.local)) {
      const NoteVersion kept = *forgotten;
      auto followed = weigh(&kept);
      const auto* write = std::get_if<NoteAction::Write>(&followed.action);
      if ((present && write && write->body == *present->text) ||
          (!present && std::holds_alternative<NoteAction::Remove>(followed.action))) {
        decision = std::move(followed);
        visit.against = Visit::Against::Forgotten;
      } else {
        visit.against = against;
      }
    } else if (forgotten && editedSince(*forgotten, *visit.local, run.versions(visit.id, true))) {
      const NoteVersion kept = *forgotten;
      decision = weigh(&kept);
      visit.against = Visit::Against::Forgotten;
    }
  }
  act(engine, visit, decision, ledger, summary, run);
}

bool NoteSync::act(SyncEngine& engine, const Visit& visit, const NoteDecision& decision, NoteLedger& ledger,
                   NoteSyncSummary& summary, Run& run) {
  std::optional<NoteVersion> before;
  if (const auto* held = ledger.find(visit.id)) before = *held;
  if (!carryOut(engine, visit, decision, ledger, summary)) return false;
  tellDone(visit, decision);
  ledger.set(visit.id, decision.ledger);
  if (decision.ledger || !std::holds_alternative<NoteAction::Nothing>(decision.action)) run.settled(visit.id);
  if (const auto* write = std::get_if<NoteAction::Write>(&decision.action))
    run.wrote(visit.address, visit.event, write->body, std::move(before));
  return true;
}

bool NoteSync::writtenUnder(const NoteWriteJournal::Entry& entry, const std::string& text,
                            const std::string& fingerprint) {
  if (fingerprint == entry.written) return true;
  if (!entry.keepsTexts || (entry.replaced && text == *entry.replaced)) return false;
  return linesChanged(entry.text, text) < linesChanged(entry.replaced.value_or(""), text);
}

bool NoteSync::editedSince(const NoteVersion& forgotten, const std::string& local,
                           const std::vector<NoteVersion>* held) const {
  if (!forgotten.text || fingerprint_(*forgotten.text) != forgotten.fingerprint) return false;
  const std::string localFp = fingerprint_(local);
  const std::int64_t fromForgotten = linesChanged(*forgotten.text, local);
  auto nearer = [&](const std::string& fp, const std::optional<std::string>& text) {
    if (fp == localFp) return true;
    return fp != forgotten.fingerprint && text && linesChanged(*text, local) <= fromForgotten;
  };
  if (!forgotten.base.empty() && nearer(forgotten.base, forgotten.baseText)) return false;
  if (!held) return true;
  return std::none_of(held->begin(), held->end(),
                      [&](const NoteVersion& version) { return nearer(version.fingerprint, version.text); });
}

std::optional<NoteVersion> NoteSync::sharedSince(Run& run, const std::string& recordId,
                                                 const NoteVersion& inStep,
                                                 const NoteVersion& present) const {
  const auto* own = run.versions(recordId, false);
  if (!own || own->empty()) return std::nullopt;
  const auto* every = run.versions(recordId, true);
  const auto held = every ? std::span<const NoteVersion>(*every) : std::span<const NoteVersion>();
  // Our own versions of the lanes, kept ones included, share seqs where our lane went two ways,
  // so the latest we made that `present` did not see is looked for among our own versions that
  // none of ours was made from later (the heads of what we made) and that `present` was not made
  // from, by the bases held.
  std::unordered_map<std::string, std::vector<const std::string*>> bases;
  for (const NoteVersion& version : held) {
    if (!version.base.empty()) bases[version.fingerprint].push_back(&version.base);
  }
  auto ancestry = [&](std::unordered_set<std::string>& seen, std::deque<const std::string*> next) {
    while (!next.empty()) {
      const std::string& at = *next.front();
      next.pop_front();
      if (!seen.insert(at).second) continue;
      if (const auto found = bases.find(at); found != bases.end())
        for (const std::string* base : found->second) next.push_back(base);
    }
  };
  std::unordered_set<std::string> seen{present.fingerprint, inStep.fingerprint};
  ancestry(seen, present.base.empty() ? std::deque<const std::string*>() : std::deque{&present.base});
  std::deque<const std::string*> ownBases;
  for (const NoteVersion& version : *own) {
    if (!version.base.empty()) ownBases.push_back(&version.base);
  }
  ancestry(seen, std::move(ownBases));
  std::vector<const NoteVersion*> unseen;
  for (const NoteVersion& version : *own) {
    if (!seen.contains(version.fingerprint)) unseen.push_back(&version);
  }
  std::stable_sort(unseen.begin(), unseen.end(),
                   [](const NoteVersion* x, const NoteVersion* y) { return x->seq > y->seq; });
  for (const NoteVersion* latest : unseen) {
    if (!latest->text || fingerprint_(*latest->text) != latest->fingerprint) continue;
    if (!NoteReconciler::descent(inStep, latest->base, held, fingerprint_, &*latest->text).descends) continue;
    if (NoteReconciler::descent(*latest, present.base, held, fingerprint_,
                                present.text ? &*present.text : nullptr)
            .descends)
      continue;
    NoteVersion shared{latest->fingerprint, latest->text, latest->base, latest->baseText};
    if (!shared.baseText && shared.base == inStep.fingerprint) shared.baseText = inStep.text;
    return shared;
  }
  return std::nullopt;
}

std::string NoteSync::why(const Visit& visit, const NoteDecision& decision) {
  std::string out(sharing::sync::describe(decision.rule));
  switch (visit.against) {
    case Visit::Against::Ledger:
      break;
    case Visit::Against::Earlier:
      out += "; weighed against the version before this device's, which the other side has not seen yet";
      break;
    case Visit::Against::NoVersion:
      out +=
          "; weighed as if this device had published none, as the other side has seen none of its versions";
      break;
    case Visit::Against::Forgotten:
      out += "; weighed against the version last in step before the ledger was forgotten";
      break;
    case Visit::Against::OverOwnRemoval:
      break;
    case Visit::Against::SharedSince:
      out +=
          "; weighed as this device's version shared after the one in step, which the notes folder "
          "and ledger came back without";
      break;
  }
  return out;
}

void NoteSync::tellDone(const Visit& visit, const NoteDecision& decision) const {
  if (std::holds_alternative<NoteAction::Nothing>(decision.action) ||
      !logger::LoggerConfiguration::debugEnabled())
    return;
  static constexpr std::string_view kDone[] = {
      "",       "wrote the shared text into", "removed", "published", "withdrew",
      "merged", "kept both versions of"};
  static_assert(std::size(kDone) == std::variant_size_v<NoteAction::Variant>);
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING,
                        "Notes: " + std::string(kDone[decision.action.index()]) + " \"" +
                            shownNote(visit.event.title, visit.address.path) + "\": " + why(visit, decision));
}

std::string NoteSync::shownNote(std::string_view title, std::string_view path) {
  const auto cut = [](std::string_view text) {
    return logger::Logger::shown(decodeUtf8Lossy(text.substr(0, 200)));
  };
  return cut(title) + "/" + cut(path);
}

std::optional<NoteVersion> NoteSync::unseenByOwnRemoval(Run& run, const sharing::sync::SharedRecord& record,
                                                        const NoteVersion* present) {
  const auto& at = record.deletedAt();
  const auto* removal = at ? removals_->find(record.id()) : nullptr;
  if (!removal) return std::nullopt;
  // A later removal above ours buries what ours did: an edit ours had not taken in is still to
  // keep, unless that removal's author had it in the note it removed. Below ours: placed again
  // under another stamp, the stamps decide.
  if (*at < removal->at) {
    removals_->drop(record.id());
    return std::nullopt;
  }
  const auto* every = run.versions(record.id(), true);
  if (!every) return std::nullopt;
  const std::string own = run.ownLane();
  // Held at the removal: every version of our own lane, and those below the point recorded for
  // a lane that still passes through it; of a lane that does not, those of a text held on another
  // lane. A version its own author removed after it, with it in the note, is no edit to keep.
  std::unordered_map<std::string, bool> passes;
  // Whether its author removed the note after it with it in the note: the latest version of its
  // lane before that removal is it or descends from it.
  const auto removedByAuthor = [&](const NoteVersion& version) {
    for (const auto removedAt : run.removalsOn(record.id(), version.lane)) {
      if (removedAt <= version.seq) continue;
      const NoteVersion* last = nullptr;
      for (const auto& other : *every) {
        if (other.lane == version.lane && other.seq < removedAt && (!last || other.seq > last->seq))
          last = &other;
      }
      if (!last) continue;
      if (last->fingerprint == version.fingerprint ||
          NoteReconciler::descent(version, last->base, std::span<const NoteVersion>(*every), fingerprint_,
                                  nullptr)
              .descends)
        return true;
    }
    return false;
  };
  std::unordered_set<std::string> held;
  std::vector<const NoteVersion*> unsure;
  std::vector<const NoteVersion*> unseen;
  std::vector<const NoteVersion*> heldThen;
  for (const auto& version : *every) {
    if (version.lane == own) {
      held.insert(version.fingerprint);
      continue;
    }
    if (removedByAuthor(version)) continue;
    const auto point = removal->held.find(version.lane);
    if (point == removal->held.end() || version.seq >= point->second.count) {
      unseen.push_back(&version);
      continue;
    }
    auto [known, added] = passes.try_emplace(version.lane, false);
    if (added) known->second = run.passesThrough(version.lane, point->second);
    if (known->second) {
      heldThen.push_back(&version);
    } else {
      unsure.push_back(&version);
    }
  }
  // Of those held then, one that never reached the note, as by content.
  std::unordered_set<std::string> reached;
  const auto follow = [&](std::string from) {
    while (!from.empty() && reached.insert(from).second) {
      const auto found = std::find_if(every->begin(), every->end(), [&](const NoteVersion& version) {
        return version.fingerprint == from;
      });
      if (found == every->end()) break;
      from = found->base;
    }
  };
  follow(removal->removed);
  for (const auto& version : *every) {
    if (version.lane == own) follow(version.fingerprint);
  }
  const std::string* removedText = nullptr;
  for (const auto& version : *every) {
    if (version.fingerprint == removal->removed && version.text) removedText = &*version.text;
  }
  std::unordered_set<std::string_view> removedLines;
  if (removedText) {
    for (const auto line : sharing::sync::NoteMerge::lines(*removedText)) removedLines.insert(line);
  }
  for (const auto* version : heldThen) {
    const bool inNote =
        reached.contains(version->fingerprint) || !removedText || !version->text ||
        std::ranges::all_of(sharing::sync::NoteMerge::lines(*version->text),
                            [&](std::string_view line) { return removedLines.contains(line); });
    if (inNote) {
      held.insert(version->fingerprint);
    } else {
      unsure.push_back(version);
    }
  }
  unseen.insert(unseen.end(), unsure.begin(), unsure.end());
  const auto span = std::span<const NoteVersion>(*every);
  std::erase_if(unseen, [&](const NoteVersion* version) {
    if (held.contains(version->fingerprint) || !version->text ||
        fingerprint_(*version->text) != version->fingerprint)
      return true;
    // Taken in already: the record's version is it, or descends from it.
    return present && (present->fingerprint == version->fingerprint ||
                       NoteReconciler::descent(*version, present->base, span, fingerprint_,
                                               present->text ? &*present->text : nullptr)
                           .descends);
  });
  if (unseen.empty()) return std::nullopt;
  // The latest of what it had not taken: those no other of them was made from, merged into one
  // where there are several, each against the version it was made from.
  std::unordered_set<std::string> bases;
  for (const auto* version : unseen) bases.insert(version->base);
  std::vector<const NoteVersion*> heads;
  for (const auto* version : unseen) {
    if (bases.contains(version->fingerprint)) continue;
    if (std::none_of(heads.begin(), heads.end(),
                     [&](const NoteVersion* head) { return head->fingerprint == version->fingerprint; }))
      heads.push_back(version);
  }
  if (heads.empty()) heads.push_back(unseen.back());  // versions made from each other in a ring
  const auto textOf = [&](const std::string& fingerprint) -> std::string {
    for (const auto& version : *every) {
      if (version.fingerprint == fingerprint && version.text) return *version.text;
    }
    return {};
  };
  const NoteVersion& first = *heads.front();
  if (heads.size() == 1) {
    auto baseText = first.baseText;
    if (!baseText && !first.base.empty()) baseText = textOf(first.base);
    return NoteVersion{first.fingerprint, first.text, first.base, std::move(baseText)};
  }
  std::string merged = *first.text;
  for (std::size_t n = 1; n < heads.size(); ++n)
    merged = sharing::sync::NoteMerge::merge(textOf(heads[n]->base), merged, *heads[n]->text).text;
  return NoteVersion{fingerprint_(merged), merged, first.fingerprint, first.text};
}

NoteDecision NoteSync::keptOverOwnRemoval(NoteCheck mode, const Visit& visit, const NoteVersion* entry,
                                          const NoteVersion& unseen, const RemoteNote::Variant& remote,
                                          const Descent& descent) const {
  const auto* present = std::get_if<NoteVersion>(&remote);
  const auto kept = [](std::string body, std::string madeFrom, NoteVersion version) {
    return NoteDecision{NoteAction::Merge{std::move(body), std::move(madeFrom)}, std::move(version),
                        NoteRule::KeptOverOwnRemoval};
  };
  if (!present) {
    if (!visit.local || *visit.local == *unseen.text) return kept(*unseen.text, unseen.base, unseen);
    return decide(mode, std::nullopt, unseen, visit.local, fingerprint_, descent);
  }
  // The note was written again since the removal: the edit goes into the note as it stands.
  const std::string base = unseen.baseText.value_or("");
  auto merged = sharing::sync::NoteMerge::merge(base, *present->text, *unseen.text).text;
  if (merged == *present->text)
    return {NoteAction::Nothing{}, entry ? std::optional(*entry) : std::nullopt,
            NoteRule::KeptOverOwnRemoval};
  NoteVersion made{fingerprint_(merged), merged, present->fingerprint, present->text};
  return kept(std::move(merged), present->fingerprint, std::move(made));
}

NoteSync::DecideFrom NoteSync::unagreed(Run& run, const Visit& visit, const RemoteNote::Variant& remote) {
  const NoteVersion& entry = *visit.entry;
  const auto* present = std::get_if<NoteVersion>(&remote);
  if (!present) return DecideFrom::ledger();
  // Made from ours, or ours or the local text itself: nothing concurrent.
  if (present->base == entry.fingerprint || (visit.local && *visit.local == present->text) ||
      entry.text == present->text || present->fingerprint == entry.fingerprint ||
      (visit.local && present->base == fingerprint_(*visit.local))) {
    return DecideFrom::ledger();
  }
  const std::vector<NoteVersion>* versions = run.versions(visit.id, false);
  if (!versions) return DecideFrom::ledger();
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
  if (!ours) return DecideFrom::ledger();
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
  std::vector<NoteVersion> earlier;
  std::vector<std::string> seen{entry.fingerprint};
  for (const NoteVersion* at = ours; at && !at->base.empty();) {
    if (std::find(seen.begin(), seen.end(), at->base) != seen.end()) break;
    seen.push_back(at->base);
    const NoteVersion* previous = ownVersion(at->base, at->seq);
    const NoteVersion* known = previous ? previous : anyVersion(at->base);
    std::optional<std::string> text;
    if (known && known->text) {
      text = known->text;
    } else if (entry.base == at->base) {
      text = entry.baseText;
    }
    earlier.push_back(NoteVersion{at->base, std::move(text)});
    at = previous;
  }

  // Follow the remote version back through the versions the lanes hold: to ours, it is a later
  // one; to one ours came from, or to none, it never saw ours.
  std::vector<std::string> followed;
  for (std::string from = present->base;;) {
    if (from == entry.fingerprint) return DecideFrom::ledger();
    for (const auto& version : earlier) {
      if (version.fingerprint == from) return DecideFrom::before(version);
    }
    if (from.empty()) return DecideFrom::noVersion();
    if (std::find(followed.begin(), followed.end(), from) != followed.end()) break;
    followed.push_back(from);
    const NoteVersion* version = anyVersion(from);
    if (!version) break;
    from = version->base;
  }
  // Its history cannot be told (a lane compacted away): weighed against ours by content
  // (`decide`).
  return DecideFrom::ledger();
}

}  // namespace vostrelle::notes
