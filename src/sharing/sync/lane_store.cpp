/*
 * Gives every LaneStore the same append and rewrite checks and its default behaviour, built only
 * from the virtual primitives a concrete store supplies. replaceFrom and restartAt check first,
 * then truncate the lane, put its base back with startAt and re-append through append. envelopeAt
 * and forEachHeld read through opsSince. The keep, counter-floor and lacking defaults describe a
 * store that records none of these: they answer empty or zero and refuse anything that would need
 * recording.
 */
#include "sharing/sync/lane_store.h"

#include <algorithm>
#include <limits>

#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

// Count 0 is refused, since a lane with nothing dropped has no base. Uppercase hex is refused, and
// an empty head passes here; wellFormed adds the 64-digit length.
bool LaneBase::readable() const noexcept {
  return count >= 1 && count <= kMostCount && head.size() % 2 == 0 &&
         std::all_of(head.begin(), head.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

models::Json LaneBase::toJson() const {
  models::Json out = models::Json::object();
  out["count"] = count;
  out["head"] = head;
  return out;
}

LaneBase LaneBase::fromJson(const models::Json& json, bool strict) {
  models::JsonRecordReader reader(json, "LaneBase",
                                  strict ? models::UnknownKeys::Refuse : models::UnknownKeys::Ignore);
  // finish throws naming every missing key, so both optionals are set once it returns.
  auto count = reader.required("count", models::readInt32);
  auto head = reader.required("head", models::readText);
  reader.finish();
  return LaneBase{*count, std::move(*head)};
}

// Other lanes may come back from opsSince as well, hence the check of the lane as well as the seq.
std::optional<LaneEnvelope> LaneStore::envelopeAt(const std::string& lane, std::int32_t seq) const {
  LaneMarks from;
  from.put(lane, seq);
  for (LaneEnvelope& e : opsSince(from)) {
    if (e.lane() == lane && e.seq() == seq) return std::move(e);
  }
  return std::nullopt;
}

void LaneStore::forEachHeld(const std::string& lane,
                            const std::function<void(const LaneEnvelope&)>& visit) const {
  // Every other lane is asked for from its end, this one from its base.
  LaneMarks from = highWaterMarks();
  const auto base = baseOf(lane);
  // Marked at the base count, or 0 without a base, so this lane comes back from its first held
  // envelope.
  from.put(lane, base ? base->count : 0);
  std::vector<LaneEnvelope> mine;
  for (LaneEnvelope& e : opsSince(from)) {
    if (e.lane() == lane) mine.push_back(std::move(e));
  }
  // Sorted here rather than relying on the order opsSince answers in; stable_sort keeps equal seqs
  // as given.
  std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
  for (const LaneEnvelope& e : mine) visit(e);
}

void LaneStore::keep(const std::vector<LaneEnvelope>& envelopes) {
  // An empty list succeeds; any envelope is refused with nothing kept.
  if (!envelopes.empty()) throw SyncException("This lane store keeps no envelope given up");
}

std::vector<LaneEnvelope> LaneStore::kept(const std::string&) const {
  return {};
}

std::int64_t LaneStore::counterFloor(const std::string&) const {
  return 0;
}

void LaneStore::raiseCounterFloor(const std::string& lane, std::int64_t floor) {
  // With the default floor of 0, a floor of 0 or below is already reached and succeeds; any higher
  // one throws.
  if (floor > counterFloor(lane)) throw SyncException("This lane store keeps no counter floor");
}

std::map<std::string, LaneBase> LaneStore::lacking() const {
  return {};
}

// Records nothing and does not throw.
void LaneStore::setLacking(const std::string&, const LaneBase&) {}

void LaneStore::checkAppendable(const LaneEnvelope& envelope) const {
  if (envelope.version() != LaneEnvelope::kVersion) {
    throw SyncException("Unknown envelope version " + std::to_string(envelope.version()));
  }
  if (envelope.calendarId() != calendarId()) throw SyncException("Envelope for a different calendar");
  // Includes the base count, so for base 5 with 3 held envelopes the next seq is 8.
  const std::int32_t next = nextSeq(envelope.lane());
  if (envelope.seq() != next) {
    throw SyncException("Non-monotonic seq for lane " + envelope.lane() + ": got " +
                        std::to_string(envelope.seq()) + ", expected " + std::to_string(next));
  }
  // A lane ends at the greatest sequence number, so that its next seq stays a 32-bit number.
  if (envelope.seq() == std::numeric_limits<std::int32_t>::max()) {
    throw SyncException("Lane " + envelope.lane() + " is full");
  }
}

void LaneStore::checkReplacement(const std::string& lane, std::int32_t from,
                                 const std::vector<LaneEnvelope>& tail) const {
  // From base 5 with 3 held, start is 5 and next is 8. Any from from 5 to 8 is accepted, and from
  // 8 replaces nothing and only appends the tail.
  const std::int32_t start = baseOf(lane).value_or(LaneBase{}).count;
  const std::int32_t next = nextSeq(lane);
  if (from < start || from > next) {
    throw SyncException("Lane " + lane + " cannot be replaced from seq " + std::to_string(from) +
                        ": it holds " + std::to_string(start) + " until " + std::to_string(next));
  }
  checkTail(lane, from, tail);
}

void LaneStore::checkTail(const std::string& lane, std::int32_t from,
                          const std::vector<LaneEnvelope>& tail) const {
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const LaneEnvelope& envelope = tail[i];
    if (envelope.version() != LaneEnvelope::kVersion) {
      throw SyncException("Unknown envelope version " + std::to_string(envelope.version()));
    }
    if (envelope.calendarId() != calendarId()) throw SyncException("Envelope for a different calendar");
    // from + i is computed in 64 bits so it cannot overflow; the tail must run without gaps from
    // from.
    if (envelope.lane() != lane || envelope.seq() != from + static_cast<std::int64_t>(i) ||
        envelope.seq() == std::numeric_limits<std::int32_t>::max()) {
      throw SyncException("Lane " + lane + " cannot take " + envelope.lane() + "/" +
                          std::to_string(envelope.seq()) + " at seq " +
                          std::to_string(from + static_cast<std::int64_t>(i)));
    }
  }
}

void LaneStore::replaceFrom(const std::string& lane, std::int32_t from,
                            const std::vector<LaneEnvelope>& tail) {
  checkReplacement(lane, from, tail);
  const auto base = baseOf(lane);
  std::vector<LaneEnvelope> kept;
  // Copied before truncate forgets them; each seq from start to from is held, as checkReplacement
  // allowed.
  for (std::int32_t seq = base ? base->count : 0; seq < from; ++seq) kept.push_back(*envelopeAt(lane, seq));
  truncate(lane);
  // truncate drops the base too, so it is restored before any append, whose seq check would
  // otherwise expect 0.
  if (base) startAt(lane, *base);
  for (const LaneEnvelope& envelope : kept) append(envelope);
  for (const LaneEnvelope& envelope : tail) append(envelope);
}

void LaneStore::checkRestart(const std::string& lane, std::int32_t from,
                             const std::vector<LaneEnvelope>& tail) const {
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // One message covers every kind of mismatch. The seq is compared against from + i in 64 bits.
    if (tail[i].lane() != lane || tail[i].seq() != from + static_cast<std::int64_t>(i) ||
        tail[i].calendarId() != calendarId() || tail[i].version() != LaneEnvelope::kVersion) {
      throw SyncException("Lane " + lane + " cannot begin again at seq " + std::to_string(from) +
                          " with envelopes that do not follow on from there");
    }
  }
}

void LaneStore::restartAt(const std::string& lane, const std::optional<LaneBase>& base,
                          const std::vector<LaneEnvelope>& tail) {
  const std::int32_t from = base ? base->count : 0;
  checkRestart(lane, from, tail);
  // Whatever the lane held before is dropped; only the base and tail remain.
  truncate(lane);
  if (base) startAt(lane, *base);
  for (const LaneEnvelope& envelope : tail) append(envelope);
}

}  // namespace vostrelle::sharing::sync
