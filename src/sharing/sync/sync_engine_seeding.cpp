// Seeding from and compacting against state checkpoints.
#include <algorithm>

#include "logging/logger.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {

namespace {

// Builds a SyncState from the checkpoint's records alone, each field with its own stamp and each
// record with its tombstone if it has one. The lane entries play no part here.
SyncState stateOf(const models::StateCheckpoint& checkpoint) {
  std::vector<SharedRecord> records;
  records.reserve(checkpoint.records.size());
  for (const auto& r : checkpoint.records) {
    RecordFields fields;
    for (const auto& f : r.fields) fields.put(f.field, StampedValue{f.value, f.stamp});
    records.emplace_back(r.id, std::move(fields), r.tombstone);
  }
  return SyncState::ofRecords(records);
}

}  // namespace

// Lane starts, the record merge and the chain rebuild all happen inside one withLock call; only
// the debug line is written after it.
void SyncEngine::seed(const models::StateCheckpoint& checkpoint) {
  lock_.withLock([&] {
    for (const auto& [lane, entry] : checkpoint.lanes) {
      // Only lanes this device holds nothing of are started. A count of 0 gives nothing to start
      // from, and a lane with any stored op keeps its own history.
      if (entry.count == 0 || store_->nextSeq(lane) != 0) continue;
      const LaneBase base{entry.count, entry.head};
      // A lane started at a base that does not read could neither be chained nor grow.
      if (!base.readable()) {
        logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                                "Engine: not starting " + logger::Logger::shown(lane) + " at " +
                                    std::to_string(entry.count) +
                                    ": the checkpoint's position of it does not read",
                                "in");
        continue;
      }
      // Our own lane starting at a count this device never held: it lacks what lies below.
      if (lane == this->lane()) {
        // Counters come from the held state (0 when it has none) and from every field stamp and
        // tombstone in the checkpoint, so the floor covers every counter the checkpoint reveals.
        std::int64_t greatest = state_.greatestCounter().value_or(0);
        for (const auto& r : checkpoint.records) {
          for (const auto& f : r.fields) greatest = std::max(greatest, f.stamp.counter);
          if (r.tombstone) greatest = std::max(greatest, r.tombstone->counter);
        }
        raiseCounterFloor(greatest);
      }
      store_->startAt(lane, base);
    }
    // Records merge whether or not any lane was started. baseState_ takes them first so a later
    // rebuild from the lanes still holds them.
    baseState_ = baseState_.mergedWith(stateOf(checkpoint));
    state_ = state_.mergedWith(baseState_);
    changedEveryRecord();
    // Chains are rebuilt only after the bases are set, so laneSummaries reports a started lane at
    // its base count and head.
    rebuildChains();
  });
  // Counts are of the checkpoint's entries, not of what was taken: skipped lanes and a record
  // listed twice are counted too.
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING,
                        "Engine: seeded " + std::to_string(checkpoint.records.size()) + " record(s) across " +
                            std::to_string(checkpoint.lanes.size()) + " lane(s) from a checkpoint",
                        "in");
}

// Returns each lane that got a new base, with that base's count. An empty map means nothing was
// compacted and compactTo was not called.
std::map<std::string, std::int32_t> SyncEngine::compactAgainst(const models::StateCheckpoint& checkpoint,
                                                               std::int32_t keep, std::int32_t leastGain) {
  return lock_.withLock([&] {
    LaneBases plan;
    const std::string own = lane();
    for (const auto& [lane, entry] : checkpoint.lanes) {
      // The own lane is never compacted here, whatever the checkpoint holds for it.
      if (lane == own) continue;
      const std::int64_t next = store_->nextSeq(lane);
      const auto base = store_->baseOf(lane);
      const std::int64_t baseCount = base ? base->count : 0;
      const std::int64_t c = entry.count;
      // Skips a lane held shorter than the checkpoint's count, and one already based at or past
      // it. A lane not held at all with count 0 fails on baseCount 0 >= 0.
      if (next < c || baseCount >= c) continue;
      // Checked arithmetic: keep and leastGain come from the caller and may be anything.
      const std::int64_t start = std::min(c, next - std::int64_t{keep});
      // Next 400, c 400 and keep 200 give start 200. With leastGain 300, that gain of 200 is too
      // little.
      if (start - baseCount < std::int64_t{leastGain}) continue;
      // Ops are dropped only where this device's chain at the checkpoint's count matches the
      // checkpoint's head exactly. The new base then takes the head at start, not at c.
      if (headAt(lane, entry.count) == entry.head) {
        const auto startSeq = static_cast<std::int32_t>(start);
        plan.put(lane, LaneBase{startSeq, headAt(lane, startSeq)});
      } else {
        logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                                "Engine: not compacting " + logger::Logger::shown(lane) + ": its first " +
                                    std::to_string(c) + " op(s) differ from the kept checkpoint's",
                                "in");
      }
    }
    if (!plan.empty()) store_->compactTo(plan);
    std::map<std::string, std::int32_t> out;
    for (const auto& [lane, base] : plan) out.emplace(lane, base.count);
    return out;
  });
}

}  // namespace vostrelle::sharing::sync
