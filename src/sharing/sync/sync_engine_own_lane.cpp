// Where the own lane meets another copy of itself: a device restored from a backup, or one
// identity writing on two copies of its lane, leaves two histories under the same seqs.
#include <limits>
#include <set>
#include <tuple>

#include "base/hex.h"
#include "kiv/crypto/crypto_exception.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sharing_log.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

using OpKey = std::tuple<std::string, std::int64_t, std::string>;

OpKey keyOf(const SyncOp& op) {
  return {op.recordId, op.stamp.counter, op.stamp.deviceId};
}

}  // namespace

bool SyncEngine::passesThrough(const std::string& lane, const LaneSummary& at) const {
  return lock_.withLock([&] {
    if (at.count == 0) return true;
    const std::int32_t next = store_->nextSeq(lane);
    const auto base = store_->baseOf(lane);
    const std::int32_t start = base ? base->count : 0;
    if (at.count > next || at.count < start) return false;
    if (at.count == next) return summaryOf(lane, next).head == at.head;
    // The walk starts from the nearest head known at or below the point asked about.
    Bytes head = base ? hexToBytes(base->head) : Bytes();
    std::int32_t from = start;
    auto startAt = [&](std::int32_t count, const Bytes& known) {
      if (count < from || count > at.count) return;
      from = count;
      head = known;
    };
    if (const auto marks = chainMarks_.find(lane); marks != chainMarks_.end()) {
      if (auto below = marks->second.upper_bound(at.count); below != marks->second.begin()) {
        --below;
        startAt(below->first, below->second);
      }
    }
    if (const auto asked = lastAsked_.find(lane); asked != lastAsked_.end())
      startAt(asked->second.first, asked->second.second);
    for (std::int32_t seq = from; seq < at.count; ++seq) {
      const auto envelope = store_->envelopeAt(lane, seq);
      if (!envelope) return false;
      const Bytes bytes = envelope->serialise();
      head.insert(head.end(), bytes.begin(), bytes.end());
      head = crypto_.sha256(head);
    }
    const bool passes = toHex(head) == at.head;
    lastAsked_[lane] = {at.count, std::move(head)};
    return passes;
  });
}

std::int32_t SyncEngine::takeOwnLaneCopy(const std::vector<LaneEnvelope>& offered, const LaneSummary& end) {
  const std::string own = lane();
  std::vector<LaneEnvelope> theirs;
  std::int32_t from = 0;
  const auto again = lock_.withLock([&]() -> std::optional<std::int32_t> {
    if (offered.empty()) throw SyncException("Another copy of " + own + " holds nothing");
    from = offered.front().seq();
    // Only a copy that reads as a whole, up to the head it is said to end at, is taken in.
    Bytes head;
    if (from <= store_->nextSeq(own)) head = hexToBytes(headAt(own, from));
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (offered[i].lane() != own || offered[i].seq() != from + static_cast<std::int64_t>(i)) {
        throw SyncException("Another copy of " + own + " must hold one envelope for each seq");
      }
      const Bytes bytes = offered[i].serialise();
      head.insert(head.end(), bytes.begin(), bytes.end());
      head = crypto_.sha256(head);
    }
    if (from + static_cast<std::int64_t>(offered.size()) != end.count || toHex(head) != end.head) {
      throw SyncException("Another copy of " + own + " does not read as the " + std::to_string(end.count) +
                          " op(s) it is said to hold");
    }
    // Where both copies hold the same envelope there is nothing to take or to author again.
    std::size_t same = 0;
    for (; same < offered.size(); ++same) {
      const auto held = store_->envelopeAt(own, from + static_cast<std::int32_t>(same));
      if (!held || held->serialise() != offered[same].serialise()) break;
    }
    // A copy that the lane as held continues has nothing to give.
    if (same == offered.size()) return std::nullopt;
    from += static_cast<std::int32_t>(same);
    theirs.assign(offered.begin() + static_cast<std::ptrdiff_t>(same), offered.end());
    const auto base = store_->baseOf(own);
    const std::int32_t start = base ? base->count : 0;
    const std::int32_t next = store_->nextSeq(own);
    if (from < start || from > next) {
      throw SyncException("Lane " + own + " cannot take another copy from seq " + std::to_string(from) +
                          ": it holds " + std::to_string(start) + " until " + std::to_string(next));
    }
    auto opened = [&](const LaneEnvelope& e) {
      std::optional<Opened> result;
      try {
        bool forChosenReaders = false;
        result = openOp(e, forChosenReaders);
        // An op sealed for chosen readers would reach every member if authored again.
        if (result->syncOp() && forChosenReaders) {
          throw SyncException("the change at seq " + std::to_string(e.seq()) +
                              " is sealed for chosen readers");
        }
      } catch (const kiv::CryptoException&) {
        result.reset();
      }
      if (!result || !result->syncOp()) {
        throw SyncException("the change at seq " + std::to_string(e.seq()) + " does not open here");
      }
      return *result->syncOp();
    };

    std::set<OpKey> theirOps;
    std::vector<SyncOp> taken;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const LaneEnvelope& e = theirs[i];
      if (e.calendarId() != store_->calendarId()) {
        throw SyncException("Another copy of " + own + " belongs to another calendar");
      }
      taken.push_back(opened(e));
      theirOps.insert(keyOf(taken.back()));
    }
    std::vector<SyncOp> mine;
    for (std::int32_t seq = from; seq < next; ++seq) {
      auto e = store_->envelopeAt(own, seq);
      if (!e) throw SyncException("Lane " + own + " misses its seq " + std::to_string(seq));
      const auto i = static_cast<std::size_t>(seq - from);
      if (i < theirs.size() && theirs[i].serialise() == e->serialise()) continue;
      SyncOp op = opened(*e);
      if (!theirOps.contains(keyOf(op))) mine.push_back(std::move(op));
    }

    // Ours are sealed again under stamps above every one used so far, so that no stamp of this
    // device is used twice, and go to the store in one replacement with the copy's: a crash
    // leaves the lane as it was or with all of them, never cut without ours.
    SyncState after = state_;
    for (const SyncOp& op : taken) after = std::move(after).apply(op);
    std::int64_t counter = after.greatestCounter().value_or(0);
    std::vector<LaneEnvelope> tail = theirs;
    std::vector<SyncOp> made;
    for (const SyncOp& op : mine) {
      if (counter == std::numeric_limits<std::int64_t>::max()) {
        throw SyncException("No change counter is left after " + std::to_string(counter));
      }
      made.push_back(SyncOp{op.recordId, SharedStamp{++counter, device_}, op.changes, op.deleted});
      tail.push_back(
          sealOp(made.back(), end.count + static_cast<std::int32_t>(made.size() - 1), std::nullopt));
    }
    // The replacement is durable when it returns, which a deferred commit could not take back;
    // and its index counts every lane, so nothing taken in may wait unsynced below it.
    endIngestGroup();
    const bool deferred = deferring_;
    if (deferred) commitOwnChanges();
    try {
      store_->replaceFrom(own, from, tail);
    } catch (...) {
      rebuildChains();
      if (deferred) deferOwnChanges();
      throw;
    }
    rebuildChains();
    if (deferred) deferOwnChanges();
    for (const SyncOp& op : made) after = std::move(after).apply(op);
    state_ = std::move(after);
    changedEveryRecord();
    return static_cast<std::int32_t>(mine.size());
  });
  if (!again) return 0;
  SharingLog::w("Engine: took " + std::to_string(theirs.size()) +
                " op(s) of another copy of our lane from seq=" + std::to_string(from) + " and wrote " +
                std::to_string(*again) + " of ours again after them");
  return *again;
}

}  // namespace vostrelle::sharing::sync
