// `InMemoryLaneStore`: the lanes of one calendar held in memory, the store the sealed lane
// store wraps and persists. Lanes and bases keep the order in which lanes were first added;
// a base never has a count below 1 (a count of 0 is no base).
// Not thread-safe (see LaneStore).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sharing/sync/lane_store.h"

namespace vostrelle::sharing::sync {

class InMemoryLaneStore final : public LaneStore {
 public:
  explicit InMemoryLaneStore(std::string calendarId) : calendarId_(std::move(calendarId)) {}

  const std::string& calendarId() const override { return calendarId_; }
  bool canCompact() const override { return true; }
  std::vector<LaneEnvelope> all() const override;
  void append(const LaneEnvelope& envelope) override;
  bool appendIfNew(const LaneEnvelope& envelope) override;
  std::optional<LaneBase> baseOf(const std::string& lane) const override;
  // ArgumentError for a count below the lane's base or above its next seq; lanes handled
  // before the failing one stay compacted.
  void compactTo(const LaneBases& bases) override;
  LaneMarks highWaterMarks() const override;
  std::int32_t nextSeq(const std::string& lane) const override;
  std::vector<LaneEnvelope> opsSince(const LaneMarks& marks) const override;
  // ArgumentError when the lane holds envelopes.
  void startAt(const std::string& lane, const LaneBase& base) override;
  void truncate(const std::string& lane) override;
  std::optional<LaneEnvelope> envelopeAt(const std::string& lane, std::int32_t seq) const override;

  // Takes back the lane's last envelope (the lane entry and its base stay); nothing for an
  // absent or empty lane.
  void removeLast(const std::string& lane);

  // The held envelopes of one lane, in seq order; empty for an unknown lane.
  const std::vector<LaneEnvelope>& held(const std::string& lane) const;

  // Every lane's base, in the order the bases were first set (the order a persisted copy keeps).
  LaneBases bases() const;

 private:
  std::int32_t baseCount(const std::string& lane) const;

  std::string calendarId_;
  std::vector<std::string> laneOrder_;
  std::unordered_map<std::string, std::vector<LaneEnvelope>> lanes_;
  std::vector<std::string> baseOrder_;
  std::unordered_map<std::string, LaneBase> bases_;
};

}  // namespace vostrelle::sharing::sync
