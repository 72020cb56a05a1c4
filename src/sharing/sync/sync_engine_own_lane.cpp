// Where a lane meets another copy of itself: a device restored from a backup, or one identity
// writing on two copies of its lane, leaves two histories under the same seqs. Both are the
// owner's own doing (only it seals its lane), so this device keeps the ops of both: the copy
// taken in holds the lane from where the two part, and what of the ops it gives up is still to
// write is written again, by the owner after the copy on its lane, or by a partner on its own.
// An op written again keeps its place in the order (the owner's under its own stamp, a partner's
// under a counter at or below the original's, `counterAgain`), so it never wins over an edit made
// after it; and an op already held is never written again, so two copies served in turn cost one
// write per op at most.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/hex.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/membership/wrapped_keys.h"
#include "logging/logger.h"
#include "sharing/sync/lane_chain.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

// What of `op`, an op of a copy of a lane that the copy taken in lacks, is still to be written
// again, judged against `current`: the state before the copy is taken in, where `op` is this
// device's own (`onTie` true, the op itself holding its stamp), or the state with the copy in place,
// where it is another device's (`onTie` false: a change under the very stamp of `op` is the other
// history's, which the copy taken in carries on). Written again are only the changes no later
// write there replaced, and a deletion that still counts (`SharedRecord::deletionCounts`), whether
// the record lies deleted or live there: live, it may be so only because the deletion was given
// up, and no lane would carry it otherwise. An op written again never wins over a write made
// after it: under a new stamp (the owner's, whose stamp was reused), a deletion that still counts
// is the record's last word in `current`, which holds the op itself; under a partner's counter at
// or below the original's, it is not written where a write at or above the original stamp decided
// the record.
// Nothing of an op that carries a note's body is written again in part, nor by its author under
// a new stamp: the note is the notes pass's, which holds the text it wrote out or published, the
// version both sides last agreed on and every version traced back from there (given-up ones
// included), and merges that text with the body the lanes now hold line by line. Written again
// whole, a body would win over the other copy's instead of meeting it, and read as an edit that
// removed every line typed there since; written again without it, the rest of the note would go
// on a lane beside what the notes pass shares of it anyway. Our own given-up body stays out of
// the state, so the notes pass finds the note not shared, and shares it whole.
// Only where another device's note op is given up and no lane holds a live body for that note
// once the copy is in (`current` has none, or its body lies under a tombstone older than the op:
// the note was made again after a deletion) is the op written again, whole, body and version
// included: no lane would carry the note otherwise, and its author may never have held it (a
// replica of it, restored from a backup, wrote it on the copy given up). Under a counter at or
// below its own it wins over nothing written after it.
// Records that speak for their author alone are never written again by another device.
std::optional<SyncOp> stillToWrite(const SyncOp& op, const SyncState& current, bool onTie) {
  if (!onTie && record_ids::speaksForItsAuthor(op.recordId)) {
    return std::nullopt;
  }
  const SharedRecordPtr now = current.find(op.recordId);
  if (op.recordId.starts_with(NoteMapping::recordIdPrefix) && op.changes.contains(SharedField::NOTE_BODY)) {
    if (onTie) return std::nullopt;
    if (!now) return op;
    // A live body is the notes pass's to merge. A body a tombstone buries counts for nothing: the
    // note lies deleted, and the op is written again unless the deletion or a body came after it.
    if (!now->isDeleted()) return std::nullopt;
    const StampedValue* body = now->fields().find(SharedField::NOTE_BODY);
    if (!(*now->deletedAt() < op.stamp) || (body && !(body->stamp < op.stamp))) return std::nullopt;
    return op;
  }
  auto later = [&](const SharedStamp& held) { return op.stamp < held || (!onTie && op.stamp == held); };
  if (op.deleted) {
    if (now && !now->deletionCounts(op.stamp, !onTie)) return std::nullopt;
    return op;
  }
  SyncOp out{op.recordId, op.stamp, {}, false};
  for (const auto& [field, value] : op.changes) {
    const StampedValue* held = now ? now->fields().find(field) : nullptr;
    if (held && later(held->stamp)) continue;
    out.changes.put(field, value);
  }
  if (out.changes.empty()) return std::nullopt;
  return out;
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
    Bytes head = base ? fromHex(base->head) : Bytes();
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
      head = chainStep(crypto_, std::move(head), envelope->serialise());
    }
    const bool passes = toHex(head) == at.head;
    lastAsked_[lane] = {at.count, std::move(head)};
    return passes;
  });
}

std::int32_t SyncEngine::laneStart(const std::string& lane) const {
  return lock_.withLock([&] {
    const auto base = store_->baseOf(lane);
    return base ? base->count : 0;
  });
}

std::string SyncEngine::headAfter(const std::string& lane, const std::vector<LaneEnvelope>& envelopes) const {
  Bytes head = fromHex(headAt(lane, envelopes.front().seq()));
  for (const LaneEnvelope& e : envelopes) head = chainStep(crypto_, std::move(head), e.serialise());
  return toHex(head);
}

SyncEngine::OpToWrite SyncEngine::opToWriteAgain(const LaneEnvelope& envelope) const {
  std::optional<Opened> opened;
  bool forChosenReaders = false;
  try {
    opened = openOp(envelope, forChosenReaders);
  } catch (const kiv::CryptoException&) {
    opened.reset();
  }
  const std::string at = "the change at seq " + std::to_string(envelope.seq());
  if (!opened || !opened->syncOp()) throw SyncException(at + " does not open here");
  OpToWrite out{*opened->syncOp(), std::nullopt};
  if (!forChosenReaders) return out;
  // Written again, it goes to the readers it was sealed for that are members still, and to no one
  // else: a reader removed since gets nothing sealed anew, and the op keeps its effect for the rest.
  const auto ids = EventSeal::readersOf(openEnvelope(envelope), deviceKeys_.identity());
  if (ids.empty()) throw SyncException(at + " names no reader");
  out.readers.emplace();
  for (const std::string& id : ids) {
    std::optional<kiv::identity::DeviceIdentity> reader;
    if (kiv::membership::memberId(deviceKeys_.identity().signingKey()) == id) {
      reader = deviceKeys_.identity();
    } else if (memberIdentity_) {
      reader = memberIdentity_(id.substr(0, 16));
    }
    if (reader && kiv::membership::memberId(reader->signingKey()) == id) out.readers->push_back(*reader);
  }
  if (out.readers->empty()) throw SyncException(at + " is sealed for no reader who is a member");
  return out;
}

bool SyncEngine::continuesTo(const std::string& lane, const std::vector<LaneEnvelope>& envelopes,
                             const LaneSummary& end) const {
  return lock_.withLock([&] {
    if (envelopes.empty()) return summaryOf(lane, store_->nextSeq(lane)) == end;
    const std::int64_t from = envelopes.front().seq();
    if (from < laneStart(lane) || from > store_->nextSeq(lane)) return false;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (envelopes[i].lane() != lane || envelopes[i].seq() != from + static_cast<std::int64_t>(i))
        return false;
    }
    return from + static_cast<std::int64_t>(envelopes.size()) == end.count &&
           headAfter(lane, envelopes) == end.head;
  });
}

void SyncEngine::takeDroppedCopy() {
  const std::vector<LaneEnvelope> dropped = store_->droppedCopy();
  if (dropped.empty()) return;
  const std::string& of = dropped.front().lane();
  try {
    const std::int32_t from = dropped.front().seq();
    if (from < laneStart(of) || from > store_->nextSeq(of))
      throw SyncException("the lane no longer reaches it");
    const LaneSummary end{from + static_cast<std::int32_t>(dropped.size()), headAfter(of, dropped)};
    takeLaneCopy(dropped, end);
  } catch (const SyncException& e) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: could not take in the end of " + logger::Logger::shown(of) +
                                " that the vault left unfinished: " + std::string(e.what()),
                            "in");
  }
  store_->forgetDroppedCopy();
}

void SyncEngine::rewriteLane(const std::function<void()>& write) {
  // The rewrite is durable when it returns, which a deferred commit could not take back; and the
  // index it writes counts every lane, so nothing taken in may wait unsynced below it.
  endIngestGroup();
  const bool deferred = deferring_;
  if (deferred) commitOwnChanges();
  try {
    write();
  } catch (...) {
    rebuildChains();
    if (deferred) deferOwnChanges();
    throw;
  }
  rebuildChains();
  if (deferred) deferOwnChanges();
}

std::int32_t SyncEngine::moveOwnLaneOn(const LaneSummary& to) {
  const std::string own = lane();
  std::int32_t start = 0;
  const std::int32_t moved = lock_.withLock([&] {
    start = laneStart(own);
    const std::int32_t next = store_->nextSeq(own);
    if (to.count >= start) {
      throw SyncException("Lane " + own + " begins at " + std::to_string(start) + ", not above " +
                          std::to_string(to.count));
    }
    std::optional<LaneBase> base;
    if (to.count > 0) {
      base = LaneBase{to.count, to.head};
      if (!base->wellFormed()) {
        throw SyncException("Lane " + own + " cannot begin at " + std::to_string(to.count) +
                            ": no place a lane " + "can begin at");
      }
    }
    // Below where it began, the lane held what this device no longer holds.
    raiseCounterFloor(state_.greatestCounter().value_or(0));
    // Each op keeps its seal, which names the calendar and its author and never its seq: sealed
    // again at its new place, it opens there for whoever could open it before.
    std::vector<LaneEnvelope> tail;
    for (std::int32_t seq = start; seq < next; ++seq) {
      const auto e = store_->envelopeAt(own, seq);
      if (!e) throw SyncException("Lane " + own + " misses its seq " + std::to_string(seq));
      const auto payload = payloadIn(*e);
      if (!payload) throw SyncException("the change at seq " + std::to_string(seq) + " does not open here");
      tail.push_back(sealPayload(*payload, to.count + static_cast<std::int32_t>(tail.size())));
    }
    rewriteLane([&] { store_->restartAt(own, base, tail); });
    rebuildState();
    return static_cast<std::int32_t>(tail.size());
  });
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: moved " + std::to_string(moved) + " op(s) of our lane from seq=" +
                              std::to_string(start) + " on to seq=" + std::to_string(to.count),
                          "in");
  return moved;
}

void SyncEngine::confirmOwnLane(const LaneSummary& at) {
  lock_.withLock([&] {
    if (confirmsMore(at)) store_->setConfirmed(lane(), LaneBase{at.count, at.head});
  });
}

bool SyncEngine::confirmsMore(const LaneSummary& at) const {
  return lock_.withLock([&] {
    const std::string own = lane();
    const auto before = store_->confirmed(own);
    if (at.count <= 0 ||
        (before && before->count >= at.count && passesThrough(own, {before->count, before->head})))
      return false;
    return passesThrough(own, at);
  });
}

std::int32_t SyncEngine::ownLaneConfirmed() const {
  return lock_.withLock([&] {
    const std::string own = lane();
    const auto mark = store_->confirmed(own);
    return mark && passesThrough(own, {mark->count, mark->head}) ? mark->count : 0;
  });
}

std::int32_t SyncEngine::startOwnLaneAt(const LaneSummary& at, const std::vector<LaneEnvelope>& served) {
  const std::string own = lane();
  std::int32_t start = 0;
  std::size_t renewed = 0;
  std::size_t confirmed = 0;
  const std::int32_t placed = lock_.withLock([&] {
    start = laneStart(own);
    const std::int32_t next = store_->nextSeq(own);
    const LaneBase base{at.count, at.head};
    if (at.count <= start || !base.wellFormed()) {
      throw SyncException("Lane " + own + " cannot begin again at " + std::to_string(at.count) +
                          ": it holds " + std::to_string(start) + " until " + std::to_string(next));
    }
    // Up to where a partner confirmed the very envelopes the lane holds, it holds them.
    std::int32_t delivered = 0;
    if (const auto mark = store_->confirmed(own); mark && passesThrough(own, {mark->count, mark->head})) {
      delivered = mark->count;
    }
    // What the copy still serves of itself tells stamps it holds; below that it was drained, and
    // may hold any stamp this device used before it lost its lane.
    std::map<SharedStamp, SyncOp> theirs;
    std::set<Bytes> theirSeals;
    std::int64_t counter = state_.greatestCounter().value_or(0);
    for (const LaneEnvelope& e : served) {
      if (e.lane() != own || e.seq() >= at.count) continue;
      if (auto seal = payloadIn(e)) theirSeals.insert(std::move(*seal));
      try {
        if (const auto opened = openOp(e); opened.syncOp()) {
          counter = std::max(counter, opened.syncOp()->stamp.counter);
          theirs.emplace(opened.syncOp()->stamp, *opened.syncOp());
        }
      } catch (const kiv::CryptoException&) {
        // It tells no stamp.
      }
    }
    raiseCounterFloor(counter);
    std::vector<LaneEnvelope> givenUp;
    std::vector<LaneEnvelope> tail;
    auto place = [&](const Bytes& payload) {
      tail.push_back(sealPayload(payload, at.count + static_cast<std::int32_t>(tail.size())));
    };
    for (std::int32_t seq = start; seq < next; ++seq) {
      const auto e = store_->envelopeAt(own, seq);
      if (!e) throw SyncException("Lane " + own + " misses its seq " + std::to_string(seq));
      givenUp.push_back(*e);
      // A partner confirmed this very envelope: it holds the op, and what the lost copy wrote after it.
      if (seq < delivered) {
        ++confirmed;
        continue;
      }
      const auto payload = payloadIn(*e);
      if (!payload) throw SyncException("the change at seq " + std::to_string(seq) + " does not open here");
      if (theirSeals.contains(*payload)) continue;
      std::optional<OpToWrite> op;
      try {
        op = opToWriteAgain(*e);
      } catch (const SyncException&) {
        // Sealed for readers this device cannot name: it goes on as it was sealed.
        place(*payload);
        continue;
      }
      if (const auto held = theirs.find(op->op.stamp);
          held != theirs.end() && held->second.recordId == op->op.recordId &&
          held->second.deleted == op->op.deleted && held->second.changes == op->op.changes) {
        continue;
      }
      // Only what still stands in the state goes on: a change a later write replaced would,
      // under a new stamp, win over that write.
      const SharedRecordPtr now = state_.find(op->op.recordId);
      SyncOp part{op->op.recordId, op->op.stamp, {}, op->op.deleted};
      if (op->op.deleted) {
        if (now && (!now->isDeleted() || (now->deletedAt() && op->op.stamp < *now->deletedAt()))) continue;
      } else {
        for (const auto& [field, value] : op->op.changes) {
          const StampedValue* held = now ? now->fields().find(field) : nullptr;
          if (!held || !(op->op.stamp < held->stamp)) part.changes.put(field, value);
        }
        if (part.changes.empty()) continue;
      }
      counter = nextCounter(counter);
      part.stamp = SharedStamp{counter, device_};
      tail.push_back(sealOp(part, at.count + static_cast<std::int32_t>(tail.size()), op->readers));
      ++renewed;
    }
    // The places given up are kept, durably, before the lane moves: what this device knows stays
    // known, under the stamps it knew it by.
    // Partners hold the lane up to `delivered`, and the relay's copy on from there.
    lacksFrom(own, std::max(delivered, start));
    store_->keep(givenUp);
    rewriteLane([&] { store_->restartAt(own, base, tail); });
    rebuildState();
    return static_cast<std::int32_t>(tail.size());
  });
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: our lane begins again at seq=" + std::to_string(at.count) + "; moved " +
                              std::to_string(placed) + " op(s) on from seq=" + std::to_string(start) + ", " +
                              std::to_string(renewed) + " under new stamps; " + std::to_string(confirmed) +
                              " a partner confirmed are not placed again",
                          "in");
  return placed;
}

std::optional<Bytes> SyncEngine::payloadIn(const LaneEnvelope& envelope) const {
  std::lock_guard<const SyncLock> guard(lock_);
  derivingFrom(keys());
  if (envelope.epoch() < derived_.lowestEpoch) return std::nullopt;
  try {
    return openEnvelope(envelope);
  } catch (const kiv::CryptoException&) {
    return std::nullopt;
  }
}

void SyncEngine::warnKept(const std::string& laneName, std::int32_t from, std::size_t kept) {
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: kept " + std::to_string(kept) + " op(s) of " +
                              logger::Logger::shown(laneName) + " from seq=" + std::to_string(from) +
                              " that this device cannot write again, given up for another copy of the lane",
                          "in");
}

std::optional<SyncOp> SyncEngine::openedOf(const LaneEnvelope& envelope) const {
  std::optional<Opened> opened;
  try {
    opened = openOp(envelope);
  } catch (const kiv::CryptoException&) {
    opened.reset();
  }
  if (!opened || (opened->kind() != Opened::Kind::Op && opened->kind() != Opened::Kind::Locked)) {
    throw SyncException("the change at seq " + std::to_string(envelope.seq()) + " does not open here");
  }
  if (const SyncOp* op = opened->syncOp()) return *op;
  return std::nullopt;
}

SyncState SyncEngine::stateWith(const std::string& lane, std::int32_t from,
                                const std::vector<LaneEnvelope>& tail) const {
  std::vector<SyncOp> ops;
  auto take = [&](const LaneEnvelope& e) {
    try {
      if (const auto opened = openOp(e); opened.syncOp()) ops.push_back(*opened.syncOp());
    } catch (const kiv::CryptoException&) {
      // Not applied in the state either.
    }
  };
  for (const auto& mark : store_->highWaterMarks()) {
    const std::string& held = mark.first;
    store_->forEachHeld(held, [&](const LaneEnvelope& e) {
      if (held != lane || e.seq() < from) take(e);
    });
  }
  for (const LaneEnvelope& e : tail) take(e);
  SyncState out = baseState_;
  return std::move(out).applyAll(ops);
}

std::int32_t SyncEngine::takeLaneCopy(const std::vector<LaneEnvelope>& offered, const LaneSummary& end) {
  if (offered.empty()) return 0;
  const std::string laneName = offered.front().lane();
  const bool ours = laneName == lane();
  std::int32_t from = offered.front().seq();
  std::size_t taken = 0;
  std::size_t given = 0;
  std::size_t kept = 0;
  const auto again = lock_.withLock([&]() -> std::optional<std::int32_t> {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (offered[i].lane() != laneName || offered[i].seq() != from + static_cast<std::int64_t>(i) ||
          offered[i].calendarId() != store_->calendarId()) {
        throw SyncException("Another copy of " + laneName + " must hold one envelope for each seq");
      }
    }
    const std::int32_t start = laneStart(laneName);
    const std::int32_t next = store_->nextSeq(laneName);
    if (from < start || from > next) {
      throw SyncException("Lane " + laneName + " cannot take another copy from seq " + std::to_string(from) +
                          ": it holds " + std::to_string(start) + " until " + std::to_string(next));
    }
    // Where both copies hold the same envelope there is nothing to take or to write again.
    std::size_t same = 0;
    for (; same < offered.size() && from + static_cast<std::int32_t>(same) < next; ++same) {
      const auto held = store_->envelopeAt(laneName, from + static_cast<std::int32_t>(same));
      if (!held || held->serialise() != offered[same].serialise()) break;
    }
    // A copy that the lane as held passes through has nothing to give; one that continues it
    // gives up nothing, and its envelopes beyond the lane are appended.
    if (same == offered.size()) return std::nullopt;
    // Only a copy that reads as a whole, from the lane as held below it up to the head it is said
    // to end at, is taken in.
    if (!continuesTo(laneName, offered, end)) {
      throw SyncException("Another copy of " + laneName + " does not read as the " +
                          std::to_string(end.count) + " op(s) it is said to hold");
    }
    from += static_cast<std::int32_t>(same);
    const std::vector<LaneEnvelope> theirs(offered.begin() + static_cast<std::ptrdiff_t>(same),
                                           offered.end());
    taken = theirs.size();
    given = static_cast<std::size_t>(next - from);
    return ours ? placeOwnAgain(from, theirs, kept) : writeGivenUpAgain(laneName, from, theirs, kept);
  });
  if (!again) return 0;
  if (kept > 0) warnKept(laneName, from, kept);
  if (ours) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: took " + std::to_string(taken) +
                                " op(s) of another copy of our lane from seq=" + std::to_string(from) +
                                " and wrote " + std::to_string(*again) + " of ours again after them",
                            "in");
  } else {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: took another copy of " + logger::Logger::shown(laneName) + " from seq=" +
                                std::to_string(from) + " in place of " + std::to_string(given) +
                                " op(s) of ours, and wrote " + std::to_string(*again) + " of them again",
                            "in");
  }
  return *again;
}

std::int32_t SyncEngine::placeOwnAgain(std::int32_t from, const std::vector<LaneEnvelope>& theirs,
                                       std::size_t& kept) {
  const std::string own = lane();
  const std::int32_t next = store_->nextSeq(own);
  // Our ops the copy lacks go after it as they were sealed, under their own stamps: an op placed
  // again keeps its place in the order, wins where it won and loses where it lost. An op the
  // copy holds already (that very seal, or the same change under the same stamp) is not placed
  // again, so a relay that serves two copies in turn costs one write per op at most. Only an op
  // whose stamp the copy holds for a different op (a device restored from a backup stamps its
  // new ops as the lost ones were stamped) gets a new stamp, above every one used so far, unless
  // the lane holds its change already under a stamp not below its own (given one at an earlier
  // take); one that carries a note's body does not, and is left to the notes pass (`stillToWrite`).
  // An op of ours this device cannot read is placed as it was sealed unless the copy holds that
  // very seal: its seal names the calendar and its author, never its seq, so it opens at any place
  // on our lane for whoever could open it before. One whose envelope does not open here at all
  // cannot be placed again, and is kept.
  std::vector<SyncOp> taken;
  std::set<Bytes> theirSeals;
  for (const LaneEnvelope& e : theirs) {
    if (e.calendarId() != store_->calendarId()) {
      throw SyncException("Another copy of " + own + " belongs to another calendar");
    }
    // An op sealed for readers this device is not among stays in the lane as the copy holds it;
    // it only cannot vouch for an op of ours.
    if (auto op = openedOf(e)) taken.push_back(std::move(*op));
    if (auto seal = payloadIn(e)) theirSeals.insert(std::move(*seal));
  }
  std::map<SharedStamp, const SyncOp*> byStamp;
  for (const SyncOp& op : taken) byStamp.emplace(op.stamp, &op);
  std::unordered_multimap<std::string, SyncOp> placed;
  for (const SyncOp& op : taken) placed.emplace(op.recordId, op);
  auto sameChange = [](const SyncOp& a, const SyncOp& b) {
    return a.recordId == b.recordId && a.deleted == b.deleted && a.changes == b.changes;
  };
  std::vector<Bytes> sealedAsItWas;
  std::vector<OpToWrite> reused;
  std::vector<LaneEnvelope> unplaced;
  std::vector<LaneEnvelope> givenUp;
  for (std::int32_t seq = from; seq < next; ++seq) {
    auto e = store_->envelopeAt(own, seq);
    if (!e) throw SyncException("Lane " + own + " misses its seq " + std::to_string(seq));
    const auto i = static_cast<std::size_t>(seq - from);
    if (i < theirs.size() && theirs[i].serialise() == e->serialise()) continue;
    auto payload = payloadIn(*e);
    if (!payload) {
      unplaced.push_back(*e);
      givenUp.push_back(*e);
      continue;
    }
    if (theirSeals.contains(*payload)) continue;
    std::optional<SyncOp> op;
    try {
      if (const auto opened = openOp(*e); opened.syncOp()) op = *opened.syncOp();
    } catch (const kiv::CryptoException&) {
      op.reset();
    }
    if (op) {
      if (const auto other = byStamp.find(op->stamp); other != byStamp.end()) {
        if (sameChange(*other->second, *op)) continue;
        givenUp.push_back(*e);
        try {
          reused.push_back(opToWriteAgain(*e));
        } catch (const SyncException&) {
          unplaced.push_back(*e);
        }
        continue;
      }
      placed.emplace(op->recordId, *op);
    }
    theirSeals.insert(*payload);
    sealedAsItWas.push_back(std::move(*payload));
  }

  std::int64_t counter = state_.greatestCounter().value_or(0);
  for (const SyncOp& op : taken) counter = std::max(counter, op.stamp.counter);
  // The copy holds envelopes of our lane this device lacked: it lost them, and may have lost more.
  raiseCounterFloor(counter);
  std::vector<LaneEnvelope> tail = theirs;
  for (const Bytes& payload : sealedAsItWas)
    tail.push_back(sealPayload(payload, from + static_cast<std::int32_t>(tail.size())));
  std::size_t made = 0;
  for (const OpToWrite& op : reused) {
    // Held already: the op, or the part of it still to write, under a stamp not below its own.
    const auto part = stillToWrite(op.op, state_, true);
    if (!part) continue;
    const auto [first, last] = placed.equal_range(op.op.recordId);
    if (std::any_of(first, last, [&](const auto& entry) {
          return (sameChange(entry.second, op.op) || sameChange(entry.second, *part)) &&
                 !(entry.second.stamp < op.op.stamp);
        })) {
      continue;
    }
    counter = nextCounter(counter);
    const SyncOp restamped{part->recordId, SharedStamp{counter, device_}, part->changes, part->deleted};
    tail.push_back(sealOp(restamped, from + static_cast<std::int32_t>(tail.size()), op.readers));
    placed.emplace(restamped.recordId, restamped);
    ++made;
  }
  // What the lane gives up rather than places again (an op whose stamp the copy holds for
  // another, one that does not open here) is kept, durably, before it is given up: what this
  // device knows stays known, and nothing is lost.
  store_->keep(givenUp);
  kept += unplaced.size();
  rewriteLane([&] { store_->replaceFrom(own, from, tail); });
  // The lanes as they now stand, and what they gave up folded in after them.
  rebuildState();
  return static_cast<std::int32_t>(sealedAsItWas.size() + made);
}

SyncEngine::KnownWrites SyncEngine::knownWrites(const std::set<std::string>& ids, const SyncState& state,
                                                const std::vector<SyncOp>& more) const {
  KnownWrites known;
  if (ids.empty()) return known;
  auto add = [&](const SyncOp& op) {
    if (!ids.contains(op.recordId)) return;
    auto& writes = known[op.recordId];
    if (op.deleted) writes.push_back({std::nullopt, op.stamp});
    for (const auto& change : op.changes) writes.push_back({change.first, op.stamp});
  };
  auto open = [&](const LaneEnvelope& e) {
    try {
      if (const auto opened = openOp(e); opened.syncOp()) add(*opened.syncOp());
    } catch (const std::exception&) {
      // It tells nothing here.
    }
  };
  for (const auto& [laneName, mark] : store_->highWaterMarks()) {
    store_->forEachHeld(laneName, open);
    for (const LaneEnvelope& e : store_->kept(laneName)) open(e);
  }
  for (const SyncOp& op : more) add(op);
  // The state tells the winning writes of what the lanes no longer hold (a seeded base).
  for (const std::string& id : ids) {
    const SharedRecordPtr record = state.find(id);
    if (!record) continue;
    auto& writes = known[id];
    for (const auto& [field, value] : record->fields()) writes.push_back({field, value.stamp});
    if (record->deletedAt()) writes.push_back({std::nullopt, *record->deletedAt()});
  }
  return known;
}

bool SyncEngine::writeBetween(const KnownWrites& known, const SyncOp& part, const SharedStamp& a,
                              const SharedStamp& b) {
  const auto writes = known.find(part.recordId);
  if (writes == known.end()) return false;
  const SharedStamp& low = std::min(a, b);
  const SharedStamp& high = std::max(a, b);
  return std::any_of(writes->second.begin(), writes->second.end(), [&](const KnownWrite& w) {
    // A change meets the writes of its fields and the deletions, which it may outlive; a deletion
    // meets every write of the record.
    const bool meets = part.deleted || !w.field || part.changes.contains(*w.field);
    return meets && low < w.stamp && w.stamp < high;
  });
}

std::optional<std::int64_t> SyncEngine::counterAgain(const SharedStamp& original, const SyncOp& part,
                                                     const KnownWrites& known,
                                                     const std::unordered_set<std::int64_t>& ours,
                                                     bool above) const {
  const std::int64_t floor = std::max<std::int64_t>(store_->counterFloor(lane()), 1);
  // Above: from the least stamp of ours above the original up; else from the original's counter down.
  std::int64_t counter = original.counter;
  if (above && !(original < SharedStamp{counter, device_})) {
    if (counter == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    ++counter;
  }
  const std::int64_t step = above ? 1 : -1;
  for (std::int64_t tried = 0; tried < kCountersTried && counter >= floor; ++tried, counter += step) {
    if (!ours.contains(counter) && !writeBetween(known, part, SharedStamp{counter, device_}, original))
      return counter;
    if (counter == std::numeric_limits<std::int64_t>::max()) break;
  }
  return std::nullopt;
}

bool SyncEngine::carries(const SyncOp& mine, const SyncOp& part, const std::optional<SharedField>& field,
                         const SharedStamp& original, const KnownWrites& known) const {
  if (mine.stamp.deviceId != device_ || mine.recordId != part.recordId || mine.stamp == original)
    return false;
  if (field) {
    const auto* value = mine.changes.find(*field);
    const auto* wanted = part.changes.find(*field);
    if (mine.deleted || !value || !wanted || !(*value == *wanted)) return false;
  } else if (!mine.deleted) {
    return false;
  }
  SyncOp only{part.recordId, original, {}, !field};
  if (field) only.changes.put(*field, *part.changes.find(*field));
  return original < mine.stamp || !writeBetween(known, only, mine.stamp, original);
}

std::int32_t SyncEngine::writeGivenUpAgain(const std::string& laneName, std::int32_t from,
                                           const std::vector<LaneEnvelope>& theirs, std::size_t& kept) {
  const std::int32_t next = store_->nextSeq(laneName);
  for (const LaneEnvelope& e : theirs) (void)openedOf(e);
  // An op given up is written again here only where it opens here and can be sealed again for
  // its readers. Any other is kept as it is: its seal names its author, so on this device's
  // lane it would no longer open, and only the author can place it on its own.
  std::vector<OpToWrite> dropped;
  std::vector<LaneEnvelope> droppedEnvelopes;
  std::vector<LaneEnvelope> unwritten;
  for (std::int32_t seq = from; seq < next; ++seq) {
    const auto e = store_->envelopeAt(laneName, seq);
    if (!e) throw SyncException("Lane " + laneName + " misses its seq " + std::to_string(seq));
    try {
      dropped.push_back(opToWriteAgain(*e));
      droppedEnvelopes.push_back(*e);
    } catch (const SyncException&) {
      unwritten.push_back(*e);
    }
  }
  kept += unwritten.size();
  // Ours are written first, judged against the state with the copy in place: a crash between
  // the two steps leaves them written and the lane as it was, which the next look takes again.
  const SyncState after = stateWith(laneName, from, theirs);
  // Each op goes on our lane where it ordered (`counterAgain`), so that it never wins over an edit
  // made after it. What an op of ours carries of it already (the change written again at an
  // earlier take, `carries`) is not written again, so a relay that serves two copies in turn costs
  // one write per op at most.
  const std::string own = lane();
  std::unordered_multimap<std::string, SyncOp> ours;
  std::unordered_set<std::int64_t> counters;
  auto hold = [&](const LaneEnvelope& e) {
    try {
      if (const auto opened = openOp(e); opened.syncOp()) {
        counters.insert(opened.syncOp()->stamp.counter);
        ours.emplace(opened.syncOp()->recordId, *opened.syncOp());
      }
    } catch (const kiv::CryptoException&) {
      // It speaks for nothing here either.
    }
  };
  store_->forEachHeld(own, hold);
  for (const LaneEnvelope& e : store_->kept(own)) hold(e);
  std::set<std::string> ids;
  for (const OpToWrite& op : dropped) ids.insert(op.op.recordId);
  std::vector<SyncOp> copy;
  for (const LaneEnvelope& e : theirs) {
    if (auto op = openedOf(e)) copy.push_back(std::move(*op));
  }
  const KnownWrites known = knownWrites(ids, after, copy);
  // Whether an op of ours carries `field` of `op` (none: its deletion) written again.
  auto carried = [&](const SyncOp& op, const std::optional<SharedField>& field) {
    const auto [first, last] = ours.equal_range(op.recordId);
    return std::any_of(first, last,
                       [&](const auto& entry) { return carries(entry.second, op, field, op.stamp, known); });
  };
  std::int32_t written = 0;
  for (const OpToWrite& op : dropped) {
    auto part = stillToWrite(op.op, after, false);
    if (!part) continue;
    if (part->deleted && carried(*part, std::nullopt)) continue;
    FieldChanges changes;
    for (const auto& change : part->changes) {
      if (!carried(*part, change.first)) changes.put(change.first, change.second);
    }
    if (!part->deleted && changes.empty()) continue;
    // A note's body goes on whole or not at all.
    if (part->changes.contains(SharedField::NOTE_BODY) && changes.size() != part->changes.size()) continue;
    const SyncOp again{part->recordId, op.op.stamp, changes, part->deleted};
    const SyncOp made = appendOp(
        [&](const SharedStamp& at) {
          return SyncOp{part->recordId, at, changes, part->deleted};
        },
        op.readers, counterAgain(op.op.stamp, again, known, counters, false));
    counters.insert(made.stamp.counter);
    ours.emplace(made.recordId, made);
    ++written;
  }
  // What the lane gives up is kept, durably, before it is given up: what this device knows
  // stays known, and nothing is lost. Only an op our lane carries whole (written again now or at
  // an earlier take) is not: its change goes on under this device's stamp.
  std::vector<LaneEnvelope> givenUp = unwritten;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    const SyncOp& op = dropped[i].op;
    const bool whole = op.deleted
                           ? carried(op, std::nullopt)
                           : std::all_of(op.changes.begin(), op.changes.end(),
                                         [&](const auto& change) { return carried(op, change.first); });
    if (!whole) givenUp.push_back(droppedEnvelopes[i]);
  }
  store_->keep(givenUp);
  rewriteLane([&] { store_->replaceFrom(laneName, from, theirs); });
  rebuildState();
  return written;
}

}  // namespace vostrelle::sharing::sync
