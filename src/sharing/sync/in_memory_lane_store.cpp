#include "sharing/sync/in_memory_lane_store.h"

#include <algorithm>
#include <cstdint>

#include "base/errors.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

namespace {

void eraseName(std::vector<std::string>& order, const std::string& name) {
  order.erase(std::remove(order.begin(), order.end(), name), order.end());
}

}  // namespace

std::int32_t InMemoryLaneStore::baseCount(const std::string& lane) const {
  auto it = bases_.find(lane);
  return it == bases_.end() ? 0 : it->second.count;
}

const std::vector<LaneEnvelope>& InMemoryLaneStore::held(const std::string& lane) const {
  static const std::vector<LaneEnvelope> none;
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? none : it->second;
}

LaneBases InMemoryLaneStore::bases() const {
  LaneBases out;
  for (const std::string& lane : baseOrder_) out.put(lane, bases_.at(lane));
  return out;
}

std::vector<LaneEnvelope> InMemoryLaneStore::all() const {
  std::vector<LaneEnvelope> out;
  for (const std::string& lane : laneOrder_) {
    const auto& list = lanes_.at(lane);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

void InMemoryLaneStore::append(const LaneEnvelope& envelope) {
  checkAppendable(envelope);
  auto [it, added] = lanes_.try_emplace(envelope.lane());
  if (added) laneOrder_.push_back(envelope.lane());
  it->second.push_back(envelope);
}

bool InMemoryLaneStore::appendIfNew(const LaneEnvelope& envelope) {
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
  const std::int64_t next = std::int64_t{baseCount(lane)} + static_cast<std::int64_t>(held(lane).size());
  return static_cast<std::int32_t>(next);
}

LaneMarks InMemoryLaneStore::highWaterMarks() const {
  LaneMarks marks;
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
    const std::int64_t mark = given == nullptr ? 0 : *given;
    const std::int64_t base = baseCount(lane);
    if (mark < base) continue;
    const auto& list = lanes_.at(lane);
    const auto from = static_cast<std::size_t>(mark - base);
    if (from >= list.size()) continue;
    out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
  }
  return out;
}

void InMemoryLaneStore::startAt(const std::string& lane, const LaneBase& base) {
  if (!held(lane).empty()) {
    throw ArgumentError("Lane " + lane + " already holds ops; it cannot start at " +
                        std::to_string(base.count));
  }
  if (base.count < 1) {
    if (bases_.erase(lane) > 0) eraseName(baseOrder_, lane);
    return;
  }
  auto [it, added] = bases_.insert_or_assign(lane, base);
  if (added) baseOrder_.push_back(lane);
}

void InMemoryLaneStore::compactTo(const LaneBases& bases) {
  for (const auto& [lane, base] : bases) {
    const std::int32_t old = baseCount(lane);
    const std::int32_t next = nextSeq(lane);
    if (base.count < old || base.count > next) {
      throw ArgumentError("Lane " + lane + " cannot start at " + std::to_string(base.count) + ": it holds " +
                          std::to_string(old) + " until " + std::to_string(next));
    }
    if (auto it = lanes_.find(lane); it != lanes_.end()) {
      auto& list = it->second;
      list.erase(list.begin(), list.begin() + (base.count - old));
    }
    if (base.count > 0) {
      auto [it, added] = bases_.insert_or_assign(lane, base);
      if (added) baseOrder_.push_back(lane);
    }
  }
}

void InMemoryLaneStore::truncate(const std::string& lane) {
  if (lanes_.erase(lane) > 0) eraseName(laneOrder_, lane);
  if (bases_.erase(lane) > 0) eraseName(baseOrder_, lane);
}

std::optional<LaneEnvelope> InMemoryLaneStore::envelopeAt(const std::string& lane, std::int32_t seq) const {
  const auto& list = held(lane);
  const std::int64_t index = std::int64_t{seq} - baseCount(lane);
  if (index < 0 || index >= static_cast<std::int64_t>(list.size())) return std::nullopt;
  return list[static_cast<std::size_t>(index)];
}

void InMemoryLaneStore::removeLast(const std::string& lane) {
  auto it = lanes_.find(lane);
  if (it != lanes_.end() && !it->second.empty()) it->second.pop_back();
}

}  // namespace vostrelle::sharing::sync
