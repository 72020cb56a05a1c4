// Where a lane meets another copy of itself: a device restored from a backup, or one identity
// writing on two copies of its lane, leaves two histories under the same seqs. Both are the
// owner's own doing (only it seals its lane), so this device keeps the ops of both: the copy
// taken in holds the lane from where the two part. On our own lane the ops it gives up are placed
// again after it, as they were sealed; of another device's lane they are kept (`LaneStore::keep`)
// and folded in, and only their author places them again on its lane. No device writes another
// device's op under a stamp of its own: no stamp but the author's orders it right against every
// other write.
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

// What of `op`, an op of ours that the copy taken in holds under the same stamp for a different
// op, is still to place again under a new stamp, judged against `current`, the state before the
// copy is taken in, which holds the op itself: only the changes no later write there replaced, and
// a deletion that still counts (`SharedRecord::deletionCounts`). Under a new stamp such a deletion
// is the record's last word in `current`, so it wins over nothing written after it.
// Nothing of an op that carries a note's body is placed again under a new stamp: the note is the
// notes pass's, which holds the text it wrote out or published, the version both sides last
// agreed on and every version traced back from there (given-up ones included), and merges that
// text with the body the lanes now hold line by line. Our own given-up body stays out of the
// state, so the notes pass finds the note not shared, and shares it whole.
std::optional<SyncOp> stillToWrite(const SyncOp& op, const SyncState& current) {
  const SharedRecordPtr now = current.find(op.recordId);
  if (op.recordId.starts_with(NoteMapping::recordIdPrefix) && op.changes.contains(SharedField::NOTE_BODY)) {
    return std::nullopt;
  }
  if (op.deleted) {
    if (now && !now->deletionCounts(op.stamp, false)) return std::nullopt;
    return op;
  }
  SyncOp out{op.recordId, op.stamp, {}, false};
  for (const auto& [field, value] : op.changes) {
    const StampedValue* held = now ? now->fields().find(field) : nullptr;
    if (held && op.stamp < held->stamp) continue;
    out.changes.put(field, value);
  }
  if (out.changes.empty()) return std::nullopt;
  return out;
}

// What of `op` still stands in `current`: the changes no later write replaced, or a deletion no
// later write or deletion outlived; nothing where none does. A value `current` holds under the op's
// own stamp is the op's itself, or, `reused`, another op's under a stamp used again after a
// restore, which stays: nobody can tell which of the two came later.
std::optional<SyncOp> standing(const SyncOp& op, const SyncState& current, bool reused) {
  const SharedRecordPtr now = current.find(op.recordId);
  SyncOp part{op.recordId, op.stamp, {}, op.deleted};
  if (op.deleted) {
    if (now && (!now->isDeleted() || (now->deletedAt() && op.stamp < *now->deletedAt()))) return std::nullopt;
    return part;
  }
  if (now && now->isDeleted() && now->deletedAt() && op.stamp < *now->deletedAt()) return std::nullopt;
  for (const auto& [field, value] : op.changes) {
    const StampedValue* held = now ? now->fields().find(field) : nullptr;
    if (!held || held->stamp < op.stamp || (!reused && held->stamp == op.stamp))
      part.changes.put(field, value);
  }
  if (part.changes.empty()) return std::nullopt;
  return part;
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

std::int32_t SyncEngine::startOwnLaneAt(const LaneSummary& at, const std::vector<LaneEnvelope>& served) {
  const std::string own = lane();
  std::int32_t start = 0;
  std::size_t renewed = 0;
  const std::int32_t placed = lock_.withLock([&] {
    start = laneStart(own);
    const std::int32_t next = store_->nextSeq(own);
    const LaneBase base{at.count, at.head};
    if (at.count <= start || !base.wellFormed()) {
      throw SyncException("Lane " + own + " cannot begin again at " + std::to_string(at.count) +
                          ": it holds " + std::to_string(start) + " until " + std::to_string(next));
    }
    // What the copy still serves of itself tells stamps it holds; below that it was drained.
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
    // The copy, drained below `at`, may hold any stamp this device used before it lost its lane:
    // each op goes on under a new stamp, and only what of it still stands in the state, so that
    // no op placed here wins over a write that replaced it.
    std::vector<LaneEnvelope> givenUp;
    std::vector<LaneEnvelope> tail;
    auto place = [&](const Bytes& payload) {
      tail.push_back(sealPayload(payload, at.count + static_cast<std::int32_t>(tail.size())));
    };
    for (std::int32_t seq = start; seq < next; ++seq) {
      const auto e = store_->envelopeAt(own, seq);
      if (!e) throw SyncException("Lane " + own + " misses its seq " + std::to_string(seq));
      givenUp.push_back(*e);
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
      auto part = standing(op->op, state_, false);
      if (!part) continue;
      counter = nextCounter(counter);
      part->stamp = SharedStamp{counter, device_};
      tail.push_back(sealOp(*part, at.count + static_cast<std::int32_t>(tail.size()), op->readers));
      ++renewed;
    }
    // The places given up are kept, durably, before the lane moves: what this device knows stays
    // known, under the stamps it knew it by.
    lacksFrom(own, start);
    store_->keep(givenUp);
    rewriteLane([&] { store_->restartAt(own, base, tail); });
    rebuildState();
    return static_cast<std::int32_t>(tail.size());
  });
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          "Engine: our lane begins again at seq=" + std::to_string(at.count) + "; moved " +
                              std::to_string(placed) + " op(s) on from seq=" + std::to_string(start) + ", " +
                              std::to_string(renewed) + " under new stamps",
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
    if (ours) return placeOwnAgain(from, theirs, kept);
    keepGivenUp(laneName, from, theirs);
    return 0;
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
                            "Engine: took another copy of " + logger::Logger::shown(laneName) +
                                " from seq=" + std::to_string(from) + " in place of " +
                                std::to_string(given) + " op(s), which it keeps",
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
    const auto part = stillToWrite(op.op, state_);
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

void SyncEngine::placeCarriedBack(std::vector<LaneEnvelope> ours) {
  const std::string own = lane();
  endIngestGroup();
  std::map<SharedStamp, SyncOp> held;
  std::set<Bytes> heldSeals;
  for (std::int32_t seq = laneStart(own), next = store_->nextSeq(own); seq < next; ++seq) {
    const auto e = store_->envelopeAt(own, seq);
    if (!e) continue;
    if (auto seal = payloadIn(*e)) heldSeals.insert(std::move(*seal));
    try {
      if (const auto opened = openOp(*e); opened.syncOp())
        held.emplace(opened.syncOp()->stamp, *opened.syncOp());
    } catch (const kiv::CryptoException&) {
      // It tells no stamp.
    }
  }
  struct Back {
    SyncOp op;
    LaneEnvelope envelope;
    Bytes payload;
  };
  std::vector<Back> back;
  std::int64_t counter = state_.greatestCounter().value_or(0);
  for (LaneEnvelope& e : ours) {
    auto payload = payloadIn(e);
    if (!payload || heldSeals.contains(*payload)) continue;
    const auto opened = openOp(e);
    if (!opened.syncOp()) continue;
    counter = std::max(counter, opened.syncOp()->stamp.counter);
    back.push_back({*opened.syncOp(), std::move(e), std::move(*payload)});
  }
  if (back.empty()) return;
  // A partner held ops of ours that we did not: we lost part of our history, and may have lost more.
  raiseCounterFloor(counter);
  // Those under their own stamps first: a reused stamp's op goes on only where it stands against
  // every op we got back, so that no older edit undoes a later one under a new stamp.
  std::stable_sort(back.begin(), back.end(), [&](const Back& x, const Back& y) {
    return std::pair(held.contains(x.op.stamp), x.op.stamp) <
           std::pair(held.contains(y.op.stamp), y.op.stamp);
  });
  SyncState now = state_;
  for (const Back& b : back) {
    if (!held.contains(b.op.stamp)) now = std::move(now).apply(b.op);
  }
  std::vector<LaneEnvelope> reused;
  for (const Back& b : back) {
    const auto other = held.find(b.op.stamp);
    std::optional<SyncOp> part = b.op;
    std::optional<std::vector<kiv::identity::DeviceIdentity>> readers;
    if (other != held.end()) {
      if (other->second.recordId == b.op.recordId && other->second.deleted == b.op.deleted &&
          other->second.changes == b.op.changes) {
        continue;
      }
      reused.push_back(b.envelope);
      try {
        readers = opToWriteAgain(b.envelope).readers;
      } catch (const SyncException&) {
        continue;
      }
      // We never held it since we lost it, so no note of ours holds its body: it goes on whole.
      part = b.op.deleted ? stillToWrite(b.op, now) : standing(b.op, now, true);
      if (!part) continue;
      counter = nextCounter(counter);
      part->stamp = SharedStamp{counter, device_};
    }
    const std::int32_t seq = store_->nextSeq(own);
    const LaneEnvelope envelope =
        other == held.end() ? sealPayload(b.payload, seq) : sealOp(*part, seq, readers);
    store_->append(envelope);
    advanceChain(envelope);
    held.emplace(part->stamp, *part);
  }
  if (!reused.empty()) store_->keep(reused);
}

void SyncEngine::keepGivenUp(const std::string& laneName, std::int32_t from,
                             const std::vector<LaneEnvelope>& theirs) {
  const std::int32_t next = store_->nextSeq(laneName);
  for (const LaneEnvelope& e : theirs) (void)openedOf(e);
  // What the lane gives up is kept, durably, before it is given up: what this device knows stays
  // known under its author's stamps, and its author places it again on its lane.
  std::vector<LaneEnvelope> givenUp;
  for (std::int32_t seq = from; seq < next; ++seq) {
    const auto e = store_->envelopeAt(laneName, seq);
    if (!e) throw SyncException("Lane " + laneName + " misses its seq " + std::to_string(seq));
    givenUp.push_back(*e);
  }
  store_->keep(givenUp);
  rewriteLane([&] { store_->replaceFrom(laneName, from, theirs); });
  rebuildState();
}

}  // namespace vostrelle::sharing::sync
