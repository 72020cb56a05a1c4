// Ingest: other devices' envelopes opened, checked, stored, chained and applied; and the
// rebuilds of the state from every held envelope.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/base64.h"
#include "kiv/cascade.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/suite_registry.h"
#include "logging/logger.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

std::string shown(std::string_view text) {
  return logger::Logger::shown(text);
}

std::string at(const LaneEnvelope& envelope) {
  return "'" + shown(envelope.lane()) + "' seq=" + std::to_string(envelope.seq());
}

// The op of decrypted change JSON; a text that is no change makes the envelope forged, so
// that one bad envelope never stops a lane (it is kept and chained, never applied).
SyncEngine::Opened readOp(ByteView json, const LaneEnvelope& envelope) {
  try {
    return SyncEngine::Opened::op(SyncOp::deserialise(json));
  } catch (const ArgumentError&) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: a change on " + at(envelope) + " does not read as a change", "in");
    return SyncEngine::Opened::forged();
  }
}

}  // namespace

struct SyncEngine::Batch {
  std::int32_t fresh = 0;
  std::int32_t refused = 0;
  std::int32_t locked = 0;
  bool keyringChanged = false;
  // An op came under the stamp of a kept op, or changed a record a kept op added to: the state
  // is made anew, so that it is what a restart would build.
  bool keptStampMet = false;
};

void SyncEngine::derivingFrom(const std::shared_ptr<const kiv::envelope::EpochKeys>& keys) const {
  if (derived_.keys == keys) return;
  const auto epochs = keys->epochs();
  derived_.keys = keys;
  derived_.lowestEpoch = *std::min_element(epochs.begin(), epochs.end());
  derived_.layers.clear();
}

Bytes SyncEngine::openEnvelope(const LaneEnvelope& envelope) const {
  const auto& layers = derived_.layers;
  auto it = layers.find(envelope.epoch());
  if (it == layers.end()) {
    const auto master = derived_.keys->get(envelope.epoch());
    // Without a key, or for another suite, the envelope's own opening says what is wrong.
    if (!master || envelope.suite() != kiv::suite::SuiteId::SUITE_1) {
      return envelope.openWithoutReplayProtection(crypto_, *derived_.keys);
    }
    it = derived_.layers
             .emplace(envelope.epoch(), kiv::Cascade::deriveLayerKeys(
                                            crypto_, *master, kiv::ProtocolNamespace::defaultNamespace()))
             .first;
  }
  if (envelope.suite() != kiv::suite::SuiteId::SUITE_1) {
    return envelope.openWithoutReplayProtection(crypto_, *derived_.keys);
  }
  // The Cascade's opening with its layer keys derived once per epoch: the outer AES-GCM layer
  // authenticates first, the inner ChaCha20-Poly1305 one is touched only after it did.
  const ByteView blob = envelope.ciphertext();
  constexpr std::size_t n = kiv::Cascade::kNonceLength;
  if (blob.size() < 2 * n)
    throw kiv::CryptoException("Cascade blob too short: " + std::to_string(blob.size()) + " bytes");
  const Bytes aad = envelope.associatedData();
  const Bytes inner = crypto_.aes256GcmOpen(it->second.second, blob.subspan(n, n), blob.subspan(2 * n), aad);
  return crypto_.chaCha20Poly1305Open(it->second.first, blob.subspan(0, n), inner, aad);
}

const SecretBytes* SyncEngine::sealKeyFor(const std::shared_ptr<const CalendarKeyring>& ring,
                                          const std::string& author, std::int32_t version) const {
  if (derived_.keyring != ring) {
    derived_.seals.clear();
    derived_.keyring = ring;
  }
  const auto key = std::make_pair(author, version);
  if (auto it = derived_.seals.find(key); it != derived_.seals.end()) return &it->second;
  const auto calendarKey = ring->keyFor(author, version);
  if (!calendarKey) return nullptr;
  return &derived_.seals.emplace(key, CalendarSeal::derive(crypto_, *calendarKey)).first->second;
}

SyncEngine::Opened SyncEngine::openOp(const LaneEnvelope& envelope) const {
  bool forChosenReaders = false;
  return openOp(envelope, forChosenReaders);
}

SyncEngine::Opened SyncEngine::openOp(const LaneEnvelope& envelope, bool& forChosenReaders) const {
  std::lock_guard<const SyncLock> guard(lock_);
  forChosenReaders = false;
  derivingFrom(this->keys());
  if (envelope.epoch() < derived_.lowestEpoch) return Opened::unchecked();
  const Bytes plaintext = openEnvelope(envelope);
  const std::string author = record_ids::laneDevice(envelope.lane());

  Opened result = Opened::forged();
  if (EventSeal::recognises(plaintext)) {
    forChosenReaders = true;
    std::optional<Bytes> inner;
    try {
      inner = EventSeal::open(crypto_, deviceKeys_, store_->calendarId(), author, plaintext);
    } catch (const kiv::CryptoException&) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                              "Engine: an event-sealed change on " + at(envelope) + " does not open", "in");
      return Opened::forged();
    }
    if (!inner) return Opened::locked();
    result = readOp(*inner, envelope);
  } else if (CalendarSeal::recognises(plaintext)) {
    const auto ring = keyring();
    if (!ring) return Opened::locked();
    const SecretBytes* key = sealKeyFor(ring, author, CalendarSeal::keyVersionOf(plaintext));
    if (key == nullptr) return Opened::locked();
    Bytes inner;
    try {
      inner = CalendarSeal::openDerived(crypto_, *key, store_->calendarId(), author, plaintext);
    } catch (const kiv::CryptoException&) {
      logger::Logger::warning(
          logger::LogTags::CALENDAR_SHARING,
          "Engine: a change on " + at(envelope) + " does not open under its owner's Calendar key", "in");
      return Opened::forged();
    }
    result = readOp(inner, envelope);
  } else {
    result = readOp(plaintext, envelope);
  }

  const SyncOp* op = result.syncOp();
  if (op == nullptr) return result;
  const std::string& id = op->recordId;
  const bool speaksForItsLane = op->stamp.deviceId == author && record_ids::mayBeWrittenBy(id, author);
  if (!speaksForItsLane) {
    logger::Logger::warning(
        logger::LogTags::CALENDAR_SHARING,
        "Engine: a change on " + at(envelope) + " speaks for someone other than its lane's device", "in");
    return Opened::forged();
  }
  return result;
}

bool SyncEngine::acceptGrant(const std::string& lane, const SyncOp& op) {
  const auto ring = keyring();
  if (!ring || op.deleted) return false;
  const auto grant = CalendarGrants::parseId(op.recordId);
  if (!grant) return false;
  const std::string* text = textOf(op.changes, SharedField::CALENDAR_GRANT);
  if (text == nullptr) return false;
  Bytes blob;
  try {
    blob = decodeBase64(*text);
  } catch (const ArgumentError&) {
    return false;
  }
  if (grant->recipient != device_ || lane != record_ids::deviceLane(grant->owner)) return false;
  if (ring->keyFor(grant->owner, grant->epoch)) return false;
  // Own keys are never replaced by received ones: such a grant gains nothing, and answering
  // true for it would make the state rebuild repeat for ever.
  if (grant->owner == device_) return false;
  const auto& suite = kiv::suite::SuiteRegistry::instance().require(deviceKeys_.identity().suite());
  const auto key = kiv::membership::WrappedKeys::unwrapFor(crypto_, suite, blob, deviceKeys_);
  if (!key || key->size() != EpochKeys::kKeySize) return false;
  setKeyring(ring->withReceived(grant->owner, grant->epoch, *key));
  return true;
}

SyncEngine::IngestCounts SyncEngine::ingest(const std::vector<LaneEnvelope>& envelopes) {
  if (envelopes.empty()) return {};
  Batch batch;
  lock_.withLock([&] {
    // An ingested envelope is stored before it counts as delivered, which cannot be undone, so
    // no own op waits with it: it would be taken back with the group if the group failed.
    const bool deferred = deferring_;
    if (deferred) commitOwnChanges();
    std::vector<const LaneEnvelope*> order;
    order.reserve(envelopes.size());
    for (const LaneEnvelope& e : envelopes) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->seq() < b->seq(); });
    for (const LaneEnvelope* e : order) ingestOne(*e, batch);
    if (batch.keyringChanged || batch.keptStampMet) rebuildState();
    if (deferred) deferOwnChanges();
  });
  const auto n = static_cast<std::int64_t>(envelopes.size());
  const std::int64_t duplicate = n - batch.fresh - batch.refused;
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING,
                        "Engine: ingested " + std::to_string(n) + " envelope(s), " +
                            std::to_string(batch.fresh) + " fresh, " + std::to_string(batch.refused) +
                            " refused, " + std::to_string(batch.locked) + " locked, " +
                            std::to_string(duplicate) + " duplicate",
                        "in");
  return IngestCounts{n, batch.fresh, batch.refused, batch.locked};
}

void SyncEngine::ingestOne(const LaneEnvelope& envelope, Batch& batch) {
  if (envelope.calendarId() != store_->calendarId()) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: refused an envelope for calendar '" + shown(envelope.calendarId()) + "'",
                            "in");
    ++batch.refused;
    return;
  }
  // Where this device took another copy of a lane in, the lane may end below what was delivered
  // of it before: the next envelope of the lane as held is then no replay.
  const bool fresh =
      freshness_->wouldAccept(envelope.calendarId(), envelope.lane(), envelope.seq(), envelope.epoch());
  const bool resumes =
      !fresh && envelope.lane() != lane() && envelope.seq() == store_->nextSeq(envelope.lane());
  if ((!fresh && !resumes) || takenInDeferred(envelope)) return;
  std::optional<Opened> opened;
  try {
    opened = openOp(envelope);
  } catch (const kiv::CryptoException&) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: refused a tampered or wrong-key envelope on " + at(envelope), "in");
    ++batch.refused;
    return;
  }
  if (opened->kind() == Opened::Kind::Unchecked) {
    ingestUnchecked(envelope, batch);
    return;
  }
  try {
    if (ingestDeferred_) {
      // Counted delivered at the commit, once the store holds it durably.
      this->delivered(envelope, *opened, batch);
      undelivered_[envelope.lane()] = {envelope.epoch(), envelope.seq()};
      return;
    }
    if (resumes) {
      this->delivered(envelope, *opened, batch);
      return;
    }
    (void)freshness_->deliverIfFresh(envelope.calendarId(), envelope.lane(), envelope.seq(), envelope.epoch(),
                                     [&] { this->delivered(envelope, *opened, batch); });
  } catch (const SyncException& e) {
    logger::Logger::warning(
        logger::LogTags::CALENDAR_SHARING,
        "Engine: refused an out-of-order envelope on " + at(envelope) + ": " + shown(e.what()), "in");
    ++batch.refused;
  }
}

bool SyncEngine::takenInDeferred(const LaneEnvelope& envelope) const {
  if (!ingestDeferred_) return false;
  const auto taken = undelivered_.find(envelope.lane());
  if (taken == undelivered_.end()) return false;
  const auto [epoch, seq] = taken->second;
  return !(epoch < envelope.epoch() || (epoch == envelope.epoch() && seq < envelope.seq()));
}

void SyncEngine::deferIngested() {
  lock_.withLock([&] {
    if (ingestDeferred_) return;
    resumeOwnDeferral_ = deferring_;
    if (deferring_) commitOwnChanges();
    store_->deferAppends();
    ingestDeferred_ = true;
  });
}

void SyncEngine::commitIngested() {
  lock_.withLock([&] {
    if (!ingestDeferred_) return;
    ingestDeferred_ = false;
    const auto taken = std::exchange(undelivered_, {});
    const bool resume = std::exchange(resumeOwnDeferral_, false);
    try {
      store_->commitAppends();
    } catch (const SyncException& e) {
      // The store took the envelopes back; what was built from them follows, and none of them
      // counts as delivered, so that the next round takes them in again.
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                              "Engine: could not store what was taken in: " + shown(e.what()), "in");
      rebuildChains();
      rebuildState();
      if (resume) deferOwnChanges();
      throw;
    }
    for (const auto& [lane, position] : taken) {
      (void)freshness_->deliverIfFresh(store_->calendarId(), lane, position.second, position.first, [] {});
    }
    if (resume) deferOwnChanges();
  });
}

void SyncEngine::endIngestGroup() {
  if (ingestDeferred_) commitIngested();
}

void SyncEngine::ingestUnchecked(const LaneEnvelope& envelope, Batch& batch) {
  const std::string& lane = envelope.lane();
  if (checkedLanes_.contains(lane) || !memberIdentity_ || !memberIdentity_(record_ids::laneDevice(lane))) {
    ++batch.refused;
    return;
  }
  const std::int32_t next = store_->nextSeq(lane);
  if (next >= kUncheckedLimit) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: '" + shown(lane) + "' already holds " + std::to_string(kUncheckedLimit) +
                                " changes this device cannot check; refusing more",
                            "in");
    ++batch.refused;
    return;
  }
  if (envelope.seq() >= next) {
    const auto size = static_cast<std::int64_t>(envelope.ciphertext().size());
    std::int64_t& held = uncheckedBytes_[lane];
    if (held + size > kUncheckedBytesLimit) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                              "Engine: '" + shown(lane) + "' already holds " + std::to_string(held) +
                                  " bytes of changes this device cannot check; refusing more",
                              "in");
      ++batch.refused;
      return;
    }
    try {
      store_->append(envelope);
    } catch (const SyncException&) {
      ++batch.refused;
      return;
    }
    held += size;
    advanceChain(envelope);
  }
  ++batch.locked;
}

void SyncEngine::delivered(const LaneEnvelope& envelope, const Opened& opened, Batch& batch) {
  const std::string& lane = envelope.lane();
  const std::int32_t next = store_->nextSeq(lane);
  if (envelope.seq() >= next) {
    store_->append(envelope);
    advanceChain(envelope);
    checkedLanes_.insert(lane);
    ++batch.fresh;
  } else if (!checkedLanes_.contains(lane) && !store_->baseOf(lane)) {
    replaceUnchecked(envelope);
    ++batch.fresh;
  } else {
    // A position the lane already holds: while its bytes are held the envelope counts only
    // when it is the one held there, so that the state never holds an op its lanes do not.
    // Below the lane's base nothing is left to compare with; an authentic op applied again
    // changes nothing under last writer wins, and a grant in it is still looked at.
    const auto held = store_->envelopeAt(lane, envelope.seq());
    if (held && held->serialise() != envelope.serialise()) {
      logger::Logger::warning(
          logger::LogTags::CALENDAR_SHARING,
          "Engine: refused an envelope on " + at(envelope) + " that differs from the one held there", "in");
      ++batch.refused;
      return;
    }
  }
  switch (opened.kind()) {
    case Opened::Kind::Op: {
      const SyncOp& op = *opened.syncOp();
      state_ = std::move(state_).apply(op);
      changedRecord(op.recordId);
      addToHistory(envelope, op);
      if (keptStamps_.contains(op.stamp) || keptRecords_.contains(op.recordId) ||
          keptAhead_.contains({lane, envelope.seq()}))
        batch.keptStampMet = true;
      if (acceptGrant(lane, op)) batch.keyringChanged = true;
      break;
    }
    case Opened::Kind::Locked:
      ++batch.locked;
      break;
    case Opened::Kind::Forged:
      ++batch.refused;
      break;
    case Opened::Kind::Unchecked:
      break;
  }
}

void SyncEngine::replaceUnchecked(const LaneEnvelope& envelope) {
  const std::string& lane = envelope.lane();
  LaneMarks all;
  all.put(lane, 0);
  std::vector<LaneEnvelope> kept;
  for (LaneEnvelope& e : store_->opsSince(all)) {
    if (e.lane() == lane && e.seq() < envelope.seq()) kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
  const std::int64_t before = store_->nextSeq(lane);
  store_->truncate(lane);
  for (const LaneEnvelope& e : kept) store_->append(e);
  store_->append(envelope);
  rebuildChains();
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: dropped " + std::to_string(before - envelope.seq()) +
                              " unchecked envelope(s) on '" + shown(lane) + "' from seq=" +
                              std::to_string(envelope.seq()) + ", where its author's own change belongs",
                          "in");
}

namespace {

// What of a kept op the state does not hold yet: its fields whose value the state holds
// otherwise, or its deletion where it still counts (`SharedRecord::deletionCounts`); one that no
// longer does is given up here as on every device, not held as a tombstone no lane carries. A
// field the state holds at that value already (the op written again by a partner under its own
// stamp) stays as the lanes say, so that devices that hold the same values hold the same state.
// A note's body and the version it names stay as the lanes say too where they hold a body for
// the note: the notes pass merges the text it holds with that body, which a body given up (still
// traced among the note's versions) would hide from it, leaving the other copy's lines unmerged
// for good. Where they hold none, another device's body given up folds in, as there is nothing
// to merge it with: left out, it would read to the notes pass as a note of ours never shared,
// and be shared again under our stamp. Our own stays out: the notes pass shares it again, as no
// lane holds it for the partners.
std::optional<SyncOp> missingPart(const SyncOp& op, bool ours, const SyncState& state) {
  const SharedRecordPtr now = state.find(op.recordId);
  if (op.deleted) {
    if (now && !now->deletionCounts(op.stamp, true)) return std::nullopt;
    return op;
  }
  const bool bodyStaysOut = op.recordId.starts_with(NoteMapping::recordIdPrefix) &&
                            (ours || (now && now->fields().find(SharedField::NOTE_BODY)));
  SyncOp out{op.recordId, op.stamp, {}, false};
  for (const auto& [field, value] : op.changes) {
    if (bodyStaysOut && (field == SharedField::NOTE_BODY || field == SharedField::NOTE_BASE)) continue;
    const StampedValue* held = now ? now->fields().find(field) : nullptr;
    if (held && held->value == value) continue;
    out.changes.put(field, value);
  }
  if (out.changes.empty()) return std::nullopt;
  return out;
}

}  // namespace

void SyncEngine::rebuildState() {
  // Ops are applied a group at a time as they are opened, so that the decoded ops of the whole
  // store are never held at once next to the state they build.
  constexpr std::size_t kGroup = 256;
  for (;;) {
    // What the lanes gave up for other copies of them, opened first (again after a key
    // taken in on the way): it is folded in after them. A stamp orders the writes of one
    // record, so a kept op is known by its stamp and record.
    struct Given {
      SyncOp op;
      LaneEnvelope envelope;
      bool ours;  // given up by our own lane
      // Kept where the lane began again at the relay's count, below it, on a lane this device
      // lacks part of: an op of the lane's one history, which its partners hold as this device
      // did, and which counts as the lane's own.
      bool lanes;
    };
    std::map<std::pair<SharedStamp, std::string>, Given> given;
    const std::string own = this->lane();
    const std::map<std::string, LaneBase> lacking = store_->lacking();
    // A lane that waits holding none of it has kept envelopes too.
    std::set<std::string> keptOn;
    for (const auto& [lane, mark] : store_->highWaterMarks()) keptOn.insert(lane);
    for (const auto& [lane, at] : lacking) keptOn.insert(lane);
    keptAhead_.clear();
    for (const std::string& lane : keptOn) {
      const auto lacked = lacking.find(lane);
      const bool lacks = lacked != lacking.end();
      const std::int32_t start = lacks ? laneStart(lane) : 0;
      // Kept beyond where another device's lane waits (`keepAhead`): its author's, ahead of it,
      // while the lane holds no envelope at that position. Once it does, one kept there that it
      // is not is another copy's, given up as any other.
      const std::int32_t ahead = lacks && lane != own
                                     ? std::max({lacked->second.count, start, store_->nextSeq(lane) - 1})
                                     : std::numeric_limits<std::int32_t>::max();
      for (const LaneEnvelope& e : store_->kept(lane)) {
        if (e.seq() > ahead) keptAhead_.emplace(lane, e.seq());
        std::optional<Opened> opened;
        try {
          opened = openOp(e);
        } catch (const std::exception&) {
          continue;  // not readable here: it stays kept, unapplied
        }
        if (const SyncOp* op = opened->syncOp()) {
          addToHistory(e, *op);
          given.emplace(std::pair(op->stamp, op->recordId),
                        Given{*op, e, lane == own, (lacks && e.seq() < start) || e.seq() > ahead});
        }
      }
    }
    SyncState next = baseState_;
    std::vector<SyncOp> ops;
    ops.reserve(kGroup);
    bool changed = false;
    std::int64_t unopened = 0;
    // Kept ops whose stamp a lane holds for their record: true where a lane holds that very op.
    std::map<std::pair<SharedStamp, std::string>, bool> onLanes;
    // Lane by lane in lane order, each envelope handed over in seq order (the order of `all`),
    // rather than a copy of every envelope held next to the state being built.
    for (const auto& [lane, mark] : store_->highWaterMarks()) {
      store_->forEachHeld(lane, [&](const LaneEnvelope& e) {
        std::optional<Opened> opened;
        try {
          opened = openOp(e);
        } catch (const kiv::CryptoException&) {
          // Stored under a key this device no longer holds: the envelope stays stored, unapplied,
          // rather than keeping the calendar from opening.
          ++unopened;
          return;
        }
        if (const SyncOp* op = opened->syncOp()) {
          addToHistory(e, *op);
          changed = acceptGrant(e.lane(), *op) || changed;
          if (const auto kept = given.find(std::pair(op->stamp, op->recordId)); kept != given.end()) {
            const SyncOp& other = kept->second.op;
            onLanes[kept->first] |= other.deleted == op->deleted && other.changes == op->changes;
          }
          ops.push_back(*op);
          if (ops.size() == kGroup) {
            next = std::move(next).applyAll(ops);
            ops.clear();
          }
        }
      });
    }
    next = std::move(next).applyAll(ops);
    // A kept op whose stamp a lane holds for its record is the lanes' to say: the same op
    // placed again, or a different one under a stamp reused after a restore, which the owner
    // stamps anew. The rest fold in, in order of stamp, where they add what the state does not
    // hold: a stamp a lane holds for another record only meets nothing of theirs.
    keptStamps_.clear();
    keptRecords_.clear();
    offLanes_.clear();
    std::size_t offLaneBytes = 0;
    for (const auto& [key, kept] : given) {
      keptStamps_.insert(key.first);
      const auto lanes = onLanes.find(key);
      if (lanes != onLanes.end() && lanes->second) continue;
      // What no lane holds, partners are to hold too (`carried`); one under a stamp a lane holds
      // for a different op goes to its author, which alone stamps it anew.
      const std::size_t size = kept.envelope.serialise().size();
      if (offLanes_.size() < kMostCarried && offLaneBytes + size <= kMostCarriedBytes) {
        offLanes_.push_back(kept.envelope);
        offLaneBytes += size;
      }
      if (lanes != onLanes.end()) continue;
      if (kept.lanes) {
        next = std::move(next).apply(kept.op);
        continue;
      }
      if (auto part = missingPart(kept.op, kept.ours, next)) {
        keptRecords_.insert(kept.op.recordId);
        next = std::move(next).apply(*part);
      }
    }
    state_ = std::move(next);
    changedEveryRecord();
    if (changed) continue;
    if (unopened > 0) {
      logger::Logger::warning(
          logger::LogTags::CALENDAR_SHARING,
          "Engine: " + std::to_string(unopened) +
              " stored envelope(s) do not open with the keys held; they stay stored, unapplied",
          "in");
    }
    return;
  }
}

void SyncEngine::addToHistory(const LaneEnvelope& envelope, const SyncOp& op) {
  noteHistory_.add(crypto_, envelope.lane(), envelope.seq(), op);
}

std::vector<std::int32_t> SyncEngine::noteRemovalsOn(const std::string& recordId,
                                                     const std::string& lane) const {
  return lock_.withLock([&] { return noteHistory_.removalsOn(recordId, lane); });
}

std::vector<NoteVersion> SyncEngine::noteVersions(const std::string& recordId) const {
  return lock_.withLock([&] {
    std::vector<std::string> lanes;
    for (const auto& [lane, next] : store_->highWaterMarks()) lanes.push_back(lane);
    auto versions = noteHistory_.versionsOf(recordId, lanes);
    // The text of a version, where the envelope holds it.
    auto textIn = [&](const LaneEnvelope& envelope,
                      const NoteVersion& version) -> std::optional<std::string> {
      std::optional<Opened> opened;
      try {
        opened = openOp(envelope);
      } catch (const std::exception&) {
        return std::nullopt;  // sealed under a key no longer held
      }
      const SyncOp* op = opened->syncOp();
      const std::string* body = op && !op->deleted && op->recordId == recordId
                                    ? textOf(op->changes, SharedField::NOTE_BODY)
                                    : nullptr;
      if (body && NoteHistory::fingerprint(crypto_, *body) == version.fingerprint) return *body;
      return std::nullopt;
    };
    // Read once a call, and only for a lane with a version that its place no longer gives.
    std::map<std::string, std::vector<LaneEnvelope>> kept;
    for (auto& version : versions) {
      if (const auto held = store_->envelopeAt(version.lane, version.seq))
        version.text = textIn(*held, version);
      if (version.text) continue;
      // The place may hold another op by now, where another copy of the lane was taken in: the
      // version given up is read from what the lane kept.
      auto it = kept.find(version.lane);
      if (it == kept.end()) it = kept.emplace(version.lane, store_->kept(version.lane)).first;
      for (const LaneEnvelope& e : it->second) {
        if (e.seq() != version.seq) continue;
        if ((version.text = textIn(e, version))) break;
      }
    }
    return versions;
  });
}

void SyncEngine::rehydrate() {
  lock_.withLock([this] {
    rebuildState();
    rebuildChains();
    takeDroppedCopy();
  });
}

}  // namespace vostrelle::sharing::sync
