// Authoring: this device's edits and deletions as ops on its own lane.
#include <algorithm>
#include <cassert>
#include <limits>

#include "kiv/cascade.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/suite/suite_registry.h"
#include "logging/logger.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

bool travelsPlain(const std::string& recordId) {
  return record_ids::speaksForItsAuthor(recordId);
}

}  // namespace

void SyncEngine::setClock(Clock clock) {
  lock_.withLock([&] { clock_ = std::move(clock); });
}

std::int64_t SyncEngine::nextCounter(std::int64_t greatestUsed) const {
  if (greatestUsed == std::numeric_limits<std::int64_t>::max()) {
    throw SyncException("No change counter is left after " + std::to_string(greatestUsed));
  }
  // A lane without a floor (0) counts on from what it holds, negative counters included.
  const std::int64_t floor = store_->counterFloor(lane());
  return floor > 0 ? std::max(greatestUsed + 1, floor) : greatestUsed + 1;
}

void SyncEngine::raiseCounterFloor(std::int64_t greatestKnown) {
  const std::int64_t above =
      greatestKnown == std::numeric_limits<std::int64_t>::max() ? greatestKnown : greatestKnown + 1;
  const std::int64_t floor = std::max({store_->counterFloor(lane()), clock_(), above});
  if (floor == store_->counterFloor(lane())) return;
  store_->raiseCounterFloor(lane(), floor);
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: this device lacks part of its own lane; its changes are counted from " +
                              std::to_string(floor) + " on",
                          "in");
}

void SyncEngine::missesOwnHistory(const std::vector<LaneEnvelope>& served) {
  lock_.withLock([&] {
    std::int64_t greatest = state_.greatestCounter().value_or(0);
    for (const LaneEnvelope& e : served) {
      if (e.lane() != lane()) continue;
      try {
        if (const auto opened = openOp(e); opened.syncOp())
          greatest = std::max(greatest, opened.syncOp()->stamp.counter);
      } catch (const kiv::CryptoException&) {
        // It tells no counter.
      }
    }
    raiseCounterFloor(greatest);
    lacksFrom(lane(), store_->nextSeq(lane()));
  });
}

SyncOp SyncEngine::edit(const std::string& recordId, const FieldChanges& changes,
                        const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) {
  return lock_.withLock([&] {
    return appendOp(
        [&](const SharedStamp& stamp) {
          return SyncOp{recordId, stamp, changes, false};
        },
        readers);
  });
}

SyncOp SyncEngine::remove(const std::string& recordId) {
  return lock_.withLock([&] {
    return appendOp(
        [&](const SharedStamp& stamp) {
          return SyncOp{recordId, stamp, {}, true};
        },
        std::nullopt);
  });
}

bool SyncEngine::fits(const std::string& recordId, const FieldChanges& changes,
                      const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) const {
  return lock_.withLock([&] {
    // Stamped and placed as `appendOp` would now: the counter's and the seq's digits count too.
    const std::int64_t greatest = state_.greatestCounter().value_or(0);
    const std::int64_t counter =
        greatest == std::numeric_limits<std::int64_t>::max() ? greatest : nextCounter(greatest);
    const SyncOp op{recordId, SharedStamp{counter, device_}, changes, false};
    return sealedSize(payloadOf(op, readers).size(), store_->nextSeq(lane())) <= LaneEnvelope::kMaxSize;
  });
}

std::size_t SyncEngine::sealedSize(std::size_t payload, std::int32_t seq) const {
  const LaneEnvelope unsealed(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, store_->calendarId(),
                              lane(), seq, keys()->currentEpoch(), {});
  return unsealed.serialisedSize() + kiv::Cascade::kOverhead + payload;
}

Bytes SyncEngine::payloadOf(const SyncOp& op,
                            const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) const {
  const Bytes json = op.serialise();
  if (readers) return EventSeal::seal(crypto_, *readers, store_->calendarId(), device_, json);
  const auto ring = keyring();
  if (!ring || travelsPlain(op.recordId)) return json;
  const auto& own = ring->ownKeys();
  return CalendarSeal::seal(crypto_, own.currentKey(), own.currentEpoch(), store_->calendarId(), device_,
                            json);
}

void SyncEngine::deferOwnChanges() {
  lock_.withLock([&] {
    endIngestGroup();
    store_->deferAppends();
    deferring_ = true;
  });
}

void SyncEngine::commitOwnChanges() {
  lock_.withLock([&] {
    if (!deferring_) return;
    deferring_ = false;
    try {
      store_->commitAppends();
    } catch (const SyncException&) {
      // The store took the deferred envelopes back; what was built from them follows.
      rebuildChains();
      rebuildState();
      throw;
    }
  });
}

LaneEnvelope SyncEngine::sealOp(
    const SyncOp& op, std::int32_t seq,
    const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) const {
  const Bytes payload = payloadOf(op, readers);
  // Nothing is sealed that no device could read back (`LaneEnvelope::deserialise` refuses it).
  const std::size_t size = sealedSize(payload.size(), seq);
  if (size > LaneEnvelope::kMaxSize) {
    throw OpTooLargeException("An op of " + std::to_string(size) + " bytes sealed exceeds the " +
                              std::to_string(LaneEnvelope::kMaxSize) + "-byte limit of an envelope");
  }
  return sealPayload(payload, seq);
}

LaneEnvelope SyncEngine::sealPayload(ByteView payload, std::int32_t seq) const {
  const auto keys = this->keys();
  const LaneEnvelope unsealed(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, store_->calendarId(),
                              lane(), seq, keys->currentEpoch(), {});
  // The Cascade's layer keys of the current epoch, derived once for every op sealed and opened
  // under it.
  std::lock_guard<const SyncLock> guard(lock_);
  derivingFrom(keys);
  auto layers = derived_.layers.find(keys->currentEpoch());
  if (layers == derived_.layers.end()) {
    layers = derived_.layers
                 .emplace(keys->currentEpoch(),
                          kiv::Cascade::deriveLayerKeys(crypto_, keys->currentKey(),
                                                        kiv::ProtocolNamespace::defaultNamespace()))
                 .first;
  }
  return LaneEnvelope(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, store_->calendarId(), lane(), seq,
                      keys->currentEpoch(),
                      kiv::Cascade::sealWith(crypto_, layers->second, payload, unsealed.associatedData()));
}

SyncOp SyncEngine::appendOp(const std::function<SyncOp(const SharedStamp&)>& build,
                            const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) {
  // The state keeps its greatest counter, so stamping does not walk the records.
  const std::int64_t greatest = state_.greatestCounter().value_or(0);
  const SharedStamp stamp{nextCounter(greatest), device_};
  // Above every counter held, so it names no op this device holds.
  assert(stamp.counter > greatest);
  // An op of this device is never stored in a group that a failed commit would take back.
  endIngestGroup();
  const SyncOp op = build(stamp);
  const std::string own = lane();
  const std::int32_t seq = store_->nextSeq(own);
  const LaneEnvelope envelope = sealOp(op, seq, readers);

  // The store first: a failed append leaves chains, checked lanes and state untouched.
  store_->append(envelope);
  advanceChain(envelope);
  checkedLanes_.insert(own);
  state_ = std::move(state_).apply(op);
  changedRecord(op.recordId);
  addToHistory(envelope, op);
  return op;
}

}  // namespace vostrelle::sharing::sync
