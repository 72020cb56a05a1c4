// Parts of lanes a device lacks: a lane drained by the relay beyond what a restored device holds
// of it, and what partners write again for it.
#include <algorithm>
#include <set>
#include <utility>

#include "kiv/crypto/crypto_exception.h"
#include "logging/logger.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

// What of `op` still stands in `state` under its stamp: the fields the state holds under it, and
// its deletion where the record's tombstone is its. Nothing where no part does. Written again in
// the lane's order under rising stamps, the parts keep their order: a field set before a deletion
// stays below the tombstone, one set after it above.
std::optional<SyncOp> standingPart(const SyncOp& op, const SyncState& state) {
  const SharedRecordPtr now = state.find(op.recordId);
  if (!now) return std::nullopt;
  SyncOp out{op.recordId, op.stamp, {}, op.deleted && now->deletedAt() == op.stamp};
  for (const auto& [field, value] : op.changes) {
    const StampedValue* held = now->fields().find(field);
    if (held && held->stamp == op.stamp) out.changes.put(field, held->value);
  }
  if (!out.deleted && out.changes.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::map<std::string, LaneBase> SyncEngine::lackingParts() const {
  return lock_.withLock([&] { return store_->lacking(); });
}

void SyncEngine::lacksFrom(const std::string& laneName, std::int32_t count) {
  if (store_->lacking().contains(laneName)) return;
  store_->setLacking(laneName, LaneBase{count, headAt(laneName, count)});
}

std::int32_t SyncEngine::startLaneAtRelay(const std::string& laneName, const LaneSummary& at) {
  std::int32_t from = 0;
  const std::int32_t kept = lock_.withLock([&] {
    if (laneName == lane()) throw SyncException("Lane " + laneName + " is our own");
    from = laneStart(laneName);
    const std::int32_t next = store_->nextSeq(laneName);
    const LaneBase base{at.count, at.head};
    if (at.count <= next || !base.wellFormed()) {
      throw SyncException("Lane " + laneName + " cannot begin again at " + std::to_string(at.count) +
                          ": it holds " + std::to_string(from) + " until " + std::to_string(next));
    }
    std::vector<LaneEnvelope> held;
    store_->forEachHeld(laneName, [&](const LaneEnvelope& e) { held.push_back(e); });
    // Recorded before the lane moves: a crash in between leaves the lane as it was, and the point
    // as it will be once the lane moves again.
    lacksFrom(laneName, next);
    store_->keep(held);
    rewriteLane([&] { store_->restartAt(laneName, base, {}); });
    rebuildState();
    return static_cast<std::int32_t>(held.size());
  });
  logger::Logger::warning(
      logger::LogTags::CALENDAR_SHARING,
      "Engine: the relay drained " + logger::Logger::shown(laneName) + " to seq=" + std::to_string(at.count) +
          ", beyond what this device holds of it; it begins " + "there now, and the " + std::to_string(kept) +
          " op(s) held from seq=" + std::to_string(from) + " are kept",
      "in");
  return kept;
}

bool SyncEngine::laneWaits(const std::string& laneName, std::int32_t from) {
  return lock_.withLock([&] {
    const auto [at, fresh] = waiting_.try_emplace(laneName, WaitingLane{from, clock_()});
    at->second.from = from;
    return fresh;
  });
}

std::int32_t SyncEngine::keepAhead(const std::string& laneName, const std::vector<LaneEnvelope>& served) {
  return lock_.withLock([&] {
    if (laneName == lane()) return 0;
    const std::int32_t next = store_->nextSeq(laneName);
    std::set<std::pair<std::int32_t, Bytes>> kept;
    for (const LaneEnvelope& e : store_->kept(laneName)) kept.emplace(e.seq(), e.serialise());
    std::vector<LaneEnvelope> ahead;
    for (const LaneEnvelope& e : served) {
      if (e.lane() != laneName || e.seq() <= next || e.calendarId() != store_->calendarId()) continue;
      if (kept.contains({e.seq(), e.serialise()})) continue;
      try {
        if (!openOp(e).syncOp()) continue;
      } catch (const kiv::CryptoException&) {
        continue;  // not its author's to this device
      }
      ahead.push_back(e);
    }
    if (ahead.empty()) return 0;
    lacksFrom(laneName, next);
    store_->keep(ahead);
    rebuildState();
    return static_cast<std::int32_t>(ahead.size());
  });
}

std::optional<SyncEngine::WaitingLane> SyncEngine::laneGoesOn(const std::string& laneName) {
  return lock_.withLock([&]() -> std::optional<WaitingLane> {
    const auto at = waiting_.find(laneName);
    if (at == waiting_.end()) return std::nullopt;
    const WaitingLane ended = at->second;
    waiting_.erase(at);
    return ended;
  });
}

std::map<std::string, SyncEngine::WaitingLane> SyncEngine::waitingLanes() const {
  return lock_.withLock([&] { return waiting_; });
}

std::int32_t SyncEngine::writeAgainFor(const std::string& device, const std::string& laneName,
                                       const LaneSummary& at) {
  bool asked = false;
  const std::int32_t written = lock_.withLock([&] {
    const LaneBase point{at.count, at.head};
    if (store_->answered(device, laneName) == point) return 0;
    asked = true;
    // Read whole before anything is written: our own lane may be the one read.
    std::vector<std::pair<LaneEnvelope, SyncOp>> standing;
    auto look = [&](const LaneEnvelope& e) {
      if (e.seq() < at.count) return;
      std::optional<Opened> opened;
      try {
        opened = openOp(e);
      } catch (const kiv::CryptoException&) {
        return;  // it speaks for nothing here
      }
      const SyncOp* op = opened->syncOp();
      if (!op || !record_ids::mayBeWrittenBy(op->recordId, device_)) return;
      if (auto part = standingPart(*op, state_)) standing.emplace_back(e, std::move(*part));
    };
    for (const LaneEnvelope& e : store_->kept(laneName)) look(e);
    store_->forEachHeld(laneName, look);
    std::stable_sort(standing.begin(), standing.end(),
                     [](const auto& a, const auto& b) { return a.first.seq() < b.first.seq(); });
    std::int32_t count = 0;
    for (const auto& entry : standing) {
      const SyncOp& part = entry.second;
      OpToWrite again;
      try {
        again = opToWriteAgain(entry.first);
      } catch (const SyncException&) {
        continue;  // no reader of it is a member any more
      }
      appendOp(
          [&](const SharedStamp& stamp) {
            return SyncOp{part.recordId, stamp, part.changes, part.deleted};
          },
          again.readers);
      ++count;
    }
    store_->setAnswered(device, laneName, point);
    return count;
  });
  if (asked) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: a partner lacks " + logger::Logger::shown(laneName) + " from seq=" +
                                std::to_string(at.count) + ", which the relay no longer serves; wrote " +
                                std::to_string(written) + " change(s) of it that still stand again",
                            "out");
  }
  return written;
}

}  // namespace vostrelle::sharing::sync
