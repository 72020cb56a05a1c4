// Parts of lanes a device lacks: a lane drained by the relay beyond what a restored device holds
// of it, and what partners write again for it.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/crypto/crypto_exception.h"
#include "kiv/hybrid_signature.h"
#include "logging/logger.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

constexpr std::string_view kLackLabel = "vostrelle/v1/lane-lack";
constexpr std::string_view kAnswerLabel = "vostrelle/v1/lane-lack-answered";
constexpr std::string_view kHoldingsLabel = "vostrelle/v1/lane-holdings";

// The bytes a request for a lacked part, an answer to one, or a cursor is signed over: the label
// and the parts, each after a NUL (no part holds one).
Bytes signedMessage(std::string_view label, const std::vector<std::string>& parts) {
  std::string text(label);
  for (const std::string& part : parts) {
    text.push_back('\0');
    text += part;
  }
  return toBytes(text);
}

Bytes lackMessage(const std::string& calendar, const std::string& device, const std::string& lane,
                  const LaneBase& at) {
  return signedMessage(kLackLabel, {calendar, device, lane, std::to_string(at.count), at.head});
}

Bytes answerMessage(const std::string& calendar, const std::string& partner, const std::string& device,
                    const std::string& lane, const LaneBase& at, std::int32_t upTo) {
  return signedMessage(kAnswerLabel, {calendar, partner, device, lane, std::to_string(at.count), at.head,
                                      std::to_string(upTo)});
}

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

Bytes holdingsMessage(const std::string& calendar, const std::string& device, const LaneSummaries& cursor) {
  const auto sorted = byLaneName(cursor);
  std::vector<std::string> parts{calendar, device};
  parts.reserve(2 + 3 * sorted.size());
  for (const auto* entry : sorted) {
    parts.push_back(entry->first);
    parts.push_back(std::to_string(entry->second.count));
    parts.push_back(entry->second.head);
  }
  return signedMessage(kHoldingsLabel, parts);
}

}  // namespace

std::vector<const LaneSummaries::Entry*> byLaneName(const LaneSummaries& cursor) {
  std::vector<const LaneSummaries::Entry*> sorted;
  sorted.reserve(cursor.size());
  for (const auto& entry : cursor) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

Bytes SyncEngine::signHoldings(const LaneSummaries& cursor) const {
  return kiv::HybridSignature::sign(crypto_, deviceKeys_.signingSecretKey(),
                                    holdingsMessage(calendarId(), device_, cursor));
}

bool SyncEngine::holdingsAreSigned(const std::string& device, const LaneSummaries& cursor,
                                   ByteView signature) const {
  // A NUL inside a part could make another cursor read as the same signed bytes.
  const auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  for (const auto& [name, at] : cursor) {
    if (hasNul(name) || hasNul(at.head)) return false;
  }
  return signedBy(device, holdingsMessage(calendarId(), device, cursor), signature);
}

std::map<std::string, LaneBase> SyncEngine::lackingParts() const {
  return lock_.withLock([&] { return store_->lacking(); });
}

void SyncEngine::lacksFrom(const std::string& laneName, std::int32_t count) {
  if (store_->lacking().contains(laneName)) return;
  store_->setLacking(laneName, LaneBase{count, headAt(laneName, count)});
}

Bytes SyncEngine::signLack(const std::string& laneName, const LaneBase& at) const {
  return kiv::HybridSignature::sign(crypto_, deviceKeys_.signingSecretKey(),
                                    lackMessage(calendarId(), device_, laneName, at));
}

bool SyncEngine::lackIsSigned(const std::string& device, const std::string& laneName, const LaneBase& at,
                              ByteView signature) const {
  return signedBy(device, lackMessage(calendarId(), device, laneName, at), signature);
}

bool SyncEngine::signedBy(const std::string& device, ByteView message, ByteView signature) const {
  if (device == device_ || !memberIdentity_) return false;
  const std::optional<kiv::identity::DeviceIdentity> identity = memberIdentity_(device);
  return identity && kiv::HybridSignature::verify(crypto_, identity->signingKey(), message, signature);
}

Bytes SyncEngine::signAnswer(const std::string& device, const std::string& laneName, const LaneBase& at,
                             std::int32_t upTo) const {
  return kiv::HybridSignature::sign(crypto_, deviceKeys_.signingSecretKey(),
                                    answerMessage(calendarId(), device_, device, laneName, at, upTo));
}

bool SyncEngine::answerIsSigned(const std::string& partner, const std::string& laneName, const LaneBase& at,
                                std::int32_t upTo, ByteView signature) const {
  return signedBy(partner, answerMessage(calendarId(), partner, device_, laneName, at, upTo), signature);
}

std::map<std::string, LaneBase> SyncEngine::askedParts() const {
  return lock_.withLock([&] {
    std::map<std::string, LaneBase> out = store_->lacking();
    std::erase_if(out, [&](const auto& l) { return store_->answered(device_, l.first, l.second); });
    return out;
  });
}

void SyncEngine::retireLack(const std::string& laneName) {
  lock_.withLock([&] {
    const auto lacking = store_->lacking();
    const auto at = lacking.find(laneName);
    if (at != lacking.end()) store_->setAnswered(device_, laneName, at->second);
  });
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING,
                        "Engine: every partner answered what this device lacked of " +
                            logger::Logger::shown(laneName) + ", and it holds their answers; it asks no more",
                        "in");
}

bool SyncEngine::laneWaits(const std::string& laneName, std::int32_t from) {
  return lock_.withLock([&] {
    const auto [at, fresh] = waiting_.try_emplace(laneName, WaitingLane{from, clock_()});
    at->second.from = from;
    if (laneName != lane()) lacksFrom(laneName, store_->nextSeq(laneName));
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
    // Its author's envelopes now continue the copy past the point it lacked the lane from: the
    // device holds that part again, and asks for it no more.
    const auto lacking = store_->lacking();
    const auto lack = lacking.find(laneName);
    if (lack != lacking.end() && laneStart(laneName) <= lack->second.count &&
        store_->nextSeq(laneName) > lack->second.count && !store_->answered(device_, laneName, lack->second))
      store_->setAnswered(device_, laneName, lack->second);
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
    if (store_->answered(device, laneName, point)) return 0;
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
    // What our lane holds, and what it kept: ops of ours that may carry a change written again.
    const std::string own = lane();
    std::unordered_multimap<std::string, SyncOp> ours;
    std::unordered_set<std::int64_t> counters;
    std::multimap<SharedStamp, SyncOp> byStamp;
    std::set<std::pair<SharedStamp, std::string>> placedAgain;
    std::set<std::pair<SharedStamp, std::string>> seen;
    auto hold = [&](const LaneEnvelope& e) {
      try {
        if (const auto opened = openOp(e); opened.syncOp()) {
          const SyncOp& op = *opened.syncOp();
          counters.insert(op.stamp.counter);
          ours.emplace(op.recordId, op);
          byStamp.emplace(op.stamp, op);
          // An op of ours met twice was placed again.
          if (!seen.emplace(op.stamp, op.recordId).second) placedAgain.emplace(op.stamp, op.recordId);
        }
      } catch (const kiv::CryptoException&) {
        // It speaks for nothing here.
      }
    };
    for (const LaneEnvelope& e : store_->kept(own)) hold(e);
    store_->forEachHeld(own, hold);
    std::set<std::string> ids;
    for (const auto& entry : standing) ids.insert(entry.second.recordId);
    const KnownWrites known = knownWrites(ids, state_);
    std::int32_t count = 0;
    for (const auto& entry : standing) {
      const LaneEnvelope& envelope = entry.first;
      const SyncOp& part = entry.second;
      const bool mine = part.stamp.deviceId == device_;
      const auto range = ours.equal_range(part.recordId);
      auto carried = [&](const std::optional<SharedField>& field) {
        return std::any_of(range.first, range.second, [&](const auto& held) {
          return carries(held.second, part, field, part.stamp, known);
        });
      };
      // Our own op goes on again whole under its own stamp, once: the same op, which orders where
      // it did and names nothing else.
      if (mine && !placedAgain.emplace(part.stamp, part.recordId).second) continue;
      FieldChanges changes;
      for (const auto& change : part.changes) {
        if (mine || !carried(change.first)) changes.put(change.first, change.second);
      }
      const bool deleted = part.deleted && (mine || !carried(std::nullopt));
      if (!deleted && changes.empty()) continue;
      OpToWrite again;
      try {
        again = opToWriteAgain(envelope);
      } catch (const SyncException&) {
        continue;  // no reader of it is a member any more
      }
      // One whose stamp an op of ours holds for another (a stamp reused after a restore) is not:
      // our lane placed that one again under a new stamp already.
      if (mine) {
        const auto same = byStamp.equal_range(part.stamp);
        if (std::any_of(same.first, same.second,
                        [&](const auto& held) { return !(held.second == again.op); }))
          continue;
      }
      const SyncOp op = mine ? again.op : SyncOp{part.recordId, part.stamp, changes, deleted};
      const auto counter =
          mine ? std::optional(part.stamp.counter) : counterAgain(part.stamp, op, known, counters, true);
      const SyncOp made = appendOp(
          [&](const SharedStamp& stamp) {
            return SyncOp{op.recordId, stamp, op.changes, op.deleted};
          },
          again.readers, counter);
      counters.insert(made.stamp.counter);
      ours.emplace(made.recordId, made);
      ++count;
    }
    store_->setAnswered(device, laneName, point);
    return count;
  });
  if (asked) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Engine: a partner asked for " + logger::Logger::shown(laneName) +
                                " from seq=" + std::to_string(at.count) + ", which it lacks; wrote " +
                                std::to_string(written) + " change(s) of it that still stand again",
                            "out");
  }
  return written;
}

}  // namespace vostrelle::sharing::sync
