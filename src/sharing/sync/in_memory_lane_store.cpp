/*
 * Keeps each lane of one calendar as a gap-free run of envelopes counted from the lane's base,
 * where the front part may exist only as hashes of envelopes let go of. `at` is the single read
 * path: positions inside the released part go to the reader and are checked against lane, seq and
 * hash, and later positions index the held vector. `appendFrom`, `envelopeAt` and `forEachHeld`
 * all read through it. Every seq is worked out as base count plus position, so `nextSeq`,
 * `opsSince`, `compactTo` and `envelopeAt` all depend on released checks coming before held
 * envelopes in seq order. `laneOrder_` and `baseOrder_` must hold exactly the keys of `lanes_` and
 * `bases_`, which `all` and `bases` rely on.
 */
#include "sharing/sync/in_memory_lane_store.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/errors.h"
#include "logging/logger.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

// Removes every copy of the name. Callers call it only after the map erase reported a removal, so
// the order vector keeps following the map's keys.
void eraseName(std::vector<std::string>& order, const std::string& name) {
  order.erase(std::remove(order.begin(), order.end(), name), order.end());
}

// A check of an envelope's bytes: enough to tell the envelope let go of from any other one read
// back in its place.
std::uint64_t checkOf(const LaneEnvelope& envelope) {
  const Bytes bytes = envelope.serialise();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::int32_t InMemoryLaneStore::baseCount(const std::string& lane) const {
  auto it = bases_.find(lane);
  return it == bases_.end() ? 0 : it->second.count;
}

LaneEnvelope InMemoryLaneStore::at(const std::string& lane, const Lane& list, std::size_t index) const {
  // Positions past the released part index the held vector directly. For example, with 3 released,
  // index 4 is `envelopes[1]`.
  if (index >= list.released.size()) return list.envelopes[index - list.released.size()];
  // The seq is summed in 64 bits. The cast for the reader fits because `nextSeq` never passes the
  // 32-bit range.
  const std::int64_t seq = baseCount(lane) + static_cast<std::int64_t>(index);
  LaneEnvelope envelope = [&] {
    try {
      return reader_(lane, static_cast<std::int32_t>(seq));
    } catch (...) {
      // Any reader failure marks the store before rethrowing, so `readBackFailed` reports it even
      // if a caller swallows the exception.
      readBackFailed_ = true;
      throw;
    }
  }();
  // The envelope must carry the same lane and seq and hash to the check taken at release. A reader
  // that returns seq 0's envelope for seq 1 fails on seq; one with another payload fails on the
  // check.
  if (envelope.lane() != lane || envelope.seq() != seq || checkOf(envelope) != list.released[index]) {
    readBackFailed_ = true;
    const std::string message = "Lane " + logger::Logger::shown(lane) + " no longer holds its envelope " +
                                std::to_string(seq) + ": the stored one is another";
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, message, "in");
    throw SyncException(message);
  }
  return envelope;
}

void InMemoryLaneStore::appendFrom(const std::string& lane, const Lane& list, std::size_t from,
                                   std::vector<LaneEnvelope>& out) const {
  for (std::size_t i = from; i < list.released.size(); ++i) out.push_back(at(lane, list, i));
  // `from` may fall inside or past the released part. With 3 released and 2 held: from 1 reads
  // back 1 and 2 and then copies every held envelope; from 4 reads nothing back and copies from
  // `envelopes[1]`.
  const std::size_t held = std::max(from, list.released.size()) - list.released.size();
  out.insert(out.end(), list.envelopes.begin() + static_cast<std::ptrdiff_t>(held), list.envelopes.end());
}

std::vector<LaneEnvelope> InMemoryLaneStore::held(const std::string& lane) const {
  std::vector<LaneEnvelope> out;
  if (auto it = lanes_.find(lane); it != lanes_.end()) appendFrom(lane, it->second, 0, out);
  return out;
}

void InMemoryLaneStore::reserve(const std::string& lane, std::size_t more) {
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  it->second.envelopes.reserve(it->second.envelopes.size() + more);
}

void InMemoryLaneStore::release() {
  // With no reader, nothing could ever be read back, so nothing is let go of.
  if (!reader_) return;
  for (auto& [lane, list] : lanes_) {
    // Earlier checks stay and each held envelope appends its own check in order, so released grows
    // to the lane's full size and stays in seq order.
    list.released.reserve(list.size());
    for (const LaneEnvelope& envelope : list.envelopes) list.released.push_back(checkOf(envelope));
    list.envelopes.clear();
    // `clear` alone keeps the capacity; `shrink_to_fit` is what hands the memory back.
    list.envelopes.shrink_to_fit();
  }
}

std::size_t InMemoryLaneStore::inMemory() const {
  std::size_t count = 0;
  for (const auto& [lane, list] : lanes_) count += list.envelopes.size();
  return count;
}

LaneBases InMemoryLaneStore::bases() const {
  LaneBases out;
  // `at` cannot miss here, because a name leaves `baseOrder_` whenever its base leaves `bases_`.
  for (const std::string& lane : baseOrder_) out.put(lane, bases_.at(lane));
  return out;
}

std::vector<LaneEnvelope> InMemoryLaneStore::all() const {
  std::vector<LaneEnvelope> out;
  // A lane that has a base but never got an envelope has no entry in `laneOrder_`, so it
  // contributes nothing.
  for (const std::string& lane : laneOrder_) appendFrom(lane, lanes_.at(lane), 0, out);
  return out;
}

void InMemoryLaneStore::append(const LaneEnvelope& envelope) {
  // The check runs before anything changes, so a refused envelope creates no lane entry and no
  // order name.
  checkAppendable(envelope);
  auto [it, added] = lanes_.try_emplace(envelope.lane());
  if (added) laneOrder_.push_back(envelope.lane());
  it->second.envelopes.push_back(envelope);
}

bool InMemoryLaneStore::appendIfNew(const LaneEnvelope& envelope) {
  // A seq below the next one is taken as already held and skipped without comparing bytes. The
  // expected seq is appended, and a larger one reaches `append` and is refused there.
  if (envelope.seq() < nextSeq(envelope.lane())) return false;
  append(envelope);
  return true;
}

std::optional<LaneBase> InMemoryLaneStore::baseOf(const std::string& lane) const {
  auto it = bases_.find(lane);
  if (it == bases_.end()) return std::nullopt;
  return it->second;
}

std::int32_t InMemoryLaneStore::nextSeq(const std::string& lane) const {
  // Appends stop below the greatest 32-bit seq, so this sum always fits.
  auto it = lanes_.find(lane);
  const std::size_t size = it == lanes_.end() ? 0 : it->second.size();
  const std::int64_t next = std::int64_t{baseCount(lane)} + static_cast<std::int64_t>(size);
  return static_cast<std::int32_t>(next);
}

LaneMarks InMemoryLaneStore::highWaterMarks() const {
  LaneMarks marks;
  // The second loop adds lanes that have a base but no entry, since `startAt` alone creates none.
  // Their mark is the base count.
  for (const std::string& lane : laneOrder_) marks.put(lane, nextSeq(lane));
  for (const std::string& lane : baseOrder_) {
    if (!lanes_.contains(lane)) marks.put(lane, nextSeq(lane));
  }
  return marks;
}

std::vector<LaneEnvelope> InMemoryLaneStore::opsSince(const LaneMarks& marks) const {
  std::vector<LaneEnvelope> out;
  for (const std::string& lane : laneOrder_) {
    const std::int32_t* given = marks.find(lane);
    // A lane absent from the marks reads as mark 0. A lane based above 0 then gives nothing, and
    // an unbased lane gives all of itself.
    const std::int64_t mark = given == nullptr ? 0 : *given;
    const std::int64_t base = baseCount(lane);
    // A mark below the base asks for ops that were compacted away, so the lane is skipped rather
    // than returned in part.
    if (mark < base) continue;
    const auto& list = lanes_.at(lane);
    // Example: base 2, size 3, mark 3 gives from 1, which yields seqs 3 and 4.
    const auto from = static_cast<std::size_t>(mark - base);
    if (from >= list.size()) continue;
    appendFrom(lane, list, from, out);
  }
  return out;
}

void InMemoryLaneStore::startAt(const std::string& lane, const LaneBase& base) {
  // `nextSeq` above the base count means the lane holds envelopes, whether released or held.
  if (nextSeq(lane) > baseCount(lane)) {
    throw ArgumentError("Lane " + lane + " already holds ops; it cannot start at " +
                        std::to_string(base.count));
  }
  // A count of 0 or below clears the base, which keeps every stored base count at 1 or more.
  if (base.count < 1) {
    if (bases_.erase(lane) > 0) eraseName(baseOrder_, lane);
    return;
  }
  // Only a first insertion adds the name; replacing a base keeps its place in the order.
  auto [it, added] = bases_.insert_or_assign(lane, base);
  if (added) baseOrder_.push_back(lane);
}

void InMemoryLaneStore::compactTo(const LaneBases& bases) {
  for (const auto& [lane, base] : bases) {
    const std::int32_t old = baseCount(lane);
    const std::int32_t next = nextSeq(lane);
    // The count must lie between the current base and the next seq, both ends included. Equal to
    // the next seq, it empties the lane.
    if (base.count < old || base.count > next) {
      throw ArgumentError("Lane " + lane + " cannot start at " + std::to_string(base.count) + ": it holds " +
                          std::to_string(old) + " until " + std::to_string(next));
    }
    if (auto it = lanes_.find(lane); it != lanes_.end()) {
      auto& list = it->second;
      // Released checks are the oldest, so they are dropped first. With base 0, 3 released and 2
      // held, compacting to 4 gives drop 4: all 3 checks are erased, then 1 held envelope.
      const auto drop = static_cast<std::size_t>(base.count - old);
      const std::size_t released = std::min(drop, list.released.size());
      list.released.erase(list.released.begin(),
                          list.released.begin() + static_cast<std::ptrdiff_t>(released));
      list.envelopes.erase(list.envelopes.begin(),
                           list.envelopes.begin() + static_cast<std::ptrdiff_t>(drop - released));
    }
    // A count of 0 passes the range check only for a lane at base 0, and stores no base.
    if (base.count > 0) {
      auto [it, added] = bases_.insert_or_assign(lane, base);
      if (added) baseOrder_.push_back(lane);
    }
  }
}

void InMemoryLaneStore::keep(const std::vector<LaneEnvelope>& envelopes) {
  for (const LaneEnvelope& envelope : envelopes) {
    std::vector<LaneEnvelope>& lane = kept_[envelope.lane()];
    // Duplicates are matched by equal serialised bytes within one lane only. Each check serialises
    // both envelopes against every one already kept.
    const bool already = std::any_of(lane.begin(), lane.end(), [&](const LaneEnvelope& e) {
      return e.serialise() == envelope.serialise();
    });
    if (!already) lane.push_back(envelope);
  }
}

std::vector<LaneEnvelope> InMemoryLaneStore::kept(const std::string& lane) const {
  const auto found = kept_.find(lane);
  return found == kept_.end() ? std::vector<LaneEnvelope>{} : found->second;
}

std::int64_t InMemoryLaneStore::counterFloor(const std::string& lane) const {
  const auto found = floors_.find(lane);
  return found == floors_.end() ? 0 : found->second;
}

void InMemoryLaneStore::raiseCounterFloor(const std::string& lane, std::int64_t floor) {
  // The floor only rises; a lower or equal value is ignored.
  if (floor > counterFloor(lane)) floors_[lane] = floor;
}

void InMemoryLaneStore::truncate(const std::string& lane) {
  // Kept envelopes, counter floors and lacking entries for the lane are left as they are.
  if (lanes_.erase(lane) > 0) eraseName(laneOrder_, lane);
  if (bases_.erase(lane) > 0) eraseName(baseOrder_, lane);
}

std::optional<LaneEnvelope> InMemoryLaneStore::envelopeAt(const std::string& lane, std::int32_t seq) const {
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return std::nullopt;
  // The difference is taken in 64 bits. A lane with a base but no entry answers `nullopt` above,
  // as does any seq outside base to next seq.
  const std::int64_t index = std::int64_t{seq} - baseCount(lane);
  if (index < 0 || index >= static_cast<std::int64_t>(it->second.size())) return std::nullopt;
  return at(lane, it->second, static_cast<std::size_t>(index));
}

void InMemoryLaneStore::forEachHeld(const std::string& lane,
                                    const std::function<void(const LaneEnvelope&)>& visit) const {
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  const Lane& list = it->second;
  for (std::size_t i = 0; i < list.released.size(); ++i) visit(at(lane, list, i));
  for (const LaneEnvelope& envelope : list.envelopes) visit(envelope);
}

void InMemoryLaneStore::removeLast(const std::string& lane) {
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  // Held envelopes come after released ones in seq, so the last held one goes first. Only when
  // none is held is the last check dropped. The base is untouched, so `nextSeq` falls by one.
  if (!it->second.envelopes.empty()) {
    it->second.envelopes.pop_back();
  } else if (!it->second.released.empty()) {
    it->second.released.pop_back();
  }
}

}  // namespace vostrelle::sharing::sync
