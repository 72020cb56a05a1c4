// Parts of lanes a device lacks: a lane drained by the relay beyond what a restored device holds
// of it, and what partners write again for it.
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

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

// The bytes a request for a lacked part, or an answer to one, is signed over: the label and the
// parts, each after a NUL (no part holds one).
Bytes signedMessage(std::string_view label, std::initializer_list<std::string> parts) {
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

}  // namespace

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
                            "Engine: a partner asked for " + logger::Logger::shown(laneName) +
                                " from seq=" + std::to_string(at.count) + ", which it lacks; wrote " +
                                std::to_string(written) + " change(s) of it that still stand again",
                            "out");
  }
  return written;
}

}  // namespace vostrelle::sharing::sync
