// `InMemoryLaneStore`: the lanes of one calendar held in memory, the store the sealed lane
// store wraps and persists. Lanes and bases keep the order in which lanes were first added;
// a base never has a count below 1 (a count of 0 is no base).
//
// A store given a reader (where a persisted copy of every envelope can be read back) may let go
// of the envelopes it holds (`release`): it keeps of each only a 64-bit check of its bytes and
// reads it back when asked for it, so that a large calendar does not stay in memory once its ops
// are applied. An envelope read back that is not the one let go of (the reader has none, or
// another) fails the read with SyncException; nothing reads as another envelope.
// Not thread-safe (see LaneStore).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "sharing/sync/lane_store.h"

namespace vostrelle::sharing::sync {

class InMemoryLaneStore final : public LaneStore {
 public:
  // The envelope stored for (lane, seq); SyncException saying why when there is none that reads.
  using Reader = std::function<LaneEnvelope(const std::string& lane, std::int32_t seq)>;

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
  // One envelope at a time: those let go of are read back one by one as they are handed over.
  void forEachHeld(const std::string& lane,
                   const std::function<void(const LaneEnvelope&)>& visit) const override;

  // Kept in memory, for as long as the store lives.
  void keep(const std::vector<LaneEnvelope>& envelopes) override;
  std::vector<LaneEnvelope> kept(const std::string& lane) const override;

  // Kept in memory, for as long as the store lives.
  std::int64_t counterFloor(const std::string& lane) const override;
  void raiseCounterFloor(const std::string& lane, std::int64_t floor) override;
  // Every lane's floor, for a store that persists them.
  const std::map<std::string, std::int64_t>& counterFloors() const { return floors_; }
  std::map<std::string, LaneBase> lacking() const override { return lacking_; }
  void setLacking(const std::string& lane, const LaneBase& at) override { lacking_.emplace(lane, at); }

  // Takes back the lane's last envelope (the lane entry and its base stay); nothing for an
  // absent or empty lane.
  void removeLast(const std::string& lane);

  // The envelopes of one lane, in seq order (those let go of read back); empty for an unknown lane.
  std::vector<LaneEnvelope> held(const std::string& lane) const;

  // Makes room for `more` envelopes of a lane that holds some, so that a lane of known length
  // is not grown step by step; nothing for a lane that holds none.
  void reserve(const std::string& lane, std::size_t more);

  // Where envelopes let go of are read back from. Without one, `release` keeps everything.
  void setReader(Reader reader) { reader_ = std::move(reader); }
  // Lets go of every envelope held in memory; they are read back through the reader when asked for.
  void release();
  // How many envelopes are held in memory (not let go of).
  std::size_t inMemory() const;
  // Whether a read back ever failed: what holds the persisted copy changed under this store since
  // the envelopes were let go of, and only a store filled from it afresh reads it as it is now.
  // Once true, it stays true.
  bool readBackFailed() const { return readBackFailed_; }

  // Every lane's base, in the order the bases were first set (the order a persisted copy keeps).
  LaneBases bases() const;

 private:
  // A lane's envelopes from its base on: first those let go of (one check each), then those held.
  struct Lane {
    std::vector<std::uint64_t> released;
    std::vector<LaneEnvelope> envelopes;
    std::size_t size() const { return released.size() + envelopes.size(); }
  };

  std::int32_t baseCount(const std::string& lane) const;
  // The lane's envelope at position `index` from its base.
  LaneEnvelope at(const std::string& lane, const Lane& list, std::size_t index) const;
  void appendFrom(const std::string& lane, const Lane& list, std::size_t from,
                  std::vector<LaneEnvelope>& out) const;

  std::string calendarId_;
  std::vector<std::string> laneOrder_;
  std::unordered_map<std::string, Lane> lanes_;
  Reader reader_;
  mutable bool readBackFailed_ = false;
  std::vector<std::string> baseOrder_;
  std::unordered_map<std::string, LaneBase> bases_;
  std::unordered_map<std::string, std::vector<LaneEnvelope>> kept_;
  std::map<std::string, std::int64_t> floors_;
  std::map<std::string, LaneBase> lacking_;
};

}  // namespace vostrelle::sharing::sync
