// The lanes of one shared calendar: per writing device an ordered, gap-free list of lane
// envelopes numbered from 0, whose first envelopes may have been compacted away into a
// `LaneBase` (how many were dropped and the lane's chain head after them). A store keeps
// envelopes in order, checks that each new one continues its lane, and answers high-water
// marks and the envelopes a partner lacks; it knows nothing of cryptography or chains.
//
// Not thread-safe: the sync engine reaches its store only under its `SyncLock`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/insertion_ordered.h"
#include "kiv/envelope/lane_envelope.h"
#include "sharing/sync/lane_marks.h"
#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync {

using kiv::envelope::LaneEnvelope;

// The compacted start of a lane. JSON: {"count": integer, "head": text}, both required.
struct LaneBase {
  std::int32_t count = 0;  // envelopes before the first held one: that one's seq
  std::string head;        // chain head after them, lowercase hexadecimal

  // The greatest count a lane may start at: one starting there still has room for over a
  // billion ops, so a base taken from outside never leaves the lane unable to grow.
  static constexpr std::int32_t kMostCount = std::int32_t{1} << 30;

  friend bool operator==(const LaneBase&, const LaneBase&) = default;

  // A count from 1 to kMostCount and a head of lowercase hexadecimal pairs: a base the engine
  // can chain from and grow.
  bool readable() const noexcept;
  // Readable, with a head of 64 digits: a position a chain of SHA-256 heads can reach.
  bool wellFormed() const noexcept { return readable() && head.size() == 64; }

  models::Json toJson() const;
  // ArgumentError when a key is missing or of the wrong kind; with `strict`, also for any
  // other key.
  static LaneBase fromJson(const models::Json& json, bool strict = false);
};

using LaneBases = InsertionOrderedMap<std::string, LaneBase>;

class LaneStore {
 public:
  virtual ~LaneStore() = default;

  virtual const std::string& calendarId() const = 0;
  virtual bool canCompact() const = 0;
  // Every held envelope, lane by lane in lane order, each lane in seq order.
  virtual std::vector<LaneEnvelope> all() const = 0;
  // `checkAppendable`, then adds the envelope at the end of its lane. SyncException.
  virtual void append(const LaneEnvelope& envelope) = 0;
  // Appends when the seq is not below the lane's next seq (failing for one above it) and
  // answers true; answers false, storing nothing, for one below.
  virtual bool appendIfNew(const LaneEnvelope& envelope) = 0;
  virtual std::optional<LaneBase> baseOf(const std::string& lane) const = 0;
  // Drops each named lane's envelopes below its new base and records the base.
  virtual void compactTo(const LaneBases& bases) = 0;
  // Each lane's next seq.
  virtual LaneMarks highWaterMarks() const = 0;
  // Base count plus held envelopes: the seq the lane's next envelope must carry.
  virtual std::int32_t nextSeq(const std::string& lane) const = 0;
  // The envelopes a partner with these marks lacks.
  virtual std::vector<LaneEnvelope> opsSince(const LaneMarks& marks) const = 0;
  // Lets an empty lane begin at a base.
  virtual void startAt(const std::string& lane, const LaneBase& base) = 0;
  // Forgets the lane: its envelopes and its base.
  virtual void truncate(const std::string& lane) = 0;
  // Makes the lane hold its envelopes below `from`, then `tail` (one envelope for each seq from
  // `from` on): the lane's own copy taken from elsewhere. A store that persists makes it whole or
  // not at all, whatever point a crash stops it at. SyncException, with nothing changed, where
  // `from` lies outside the held lane or `tail` does not fit there.
  virtual void replaceFrom(const std::string& lane, std::int32_t from, const std::vector<LaneEnvelope>& tail);
  // Makes the lane begin at `base` (at 0 without one) and hold `tail` after it (one envelope for
  // each seq from there): the lane moved on to follow another copy's end. A store that persists
  // makes it whole or not at all, whatever point a crash stops it at. SyncException, with nothing
  // changed, where `tail` does not fit there.
  virtual void restartAt(const std::string& lane, const std::optional<LaneBase>& base,
                         const std::vector<LaneEnvelope>& tail);

  // The tail of a rewrite of a lane that a persisting store found unfinished over a lane that
  // changed since, and so did not finish: another copy of the lane's end, which the owner takes
  // in rather than lose. Empty when none; it stays until `forgetDroppedCopy`.
  virtual std::vector<LaneEnvelope> droppedCopy() const { return {}; }
  virtual void forgetDroppedCopy() {}

  // Envelopes a lane gave up for another copy of it: kept so that no op is lost on this device,
  // what it knows stays known (the engine folds them into its state after the lanes), and the
  // versions they hold stay readable where note versions are traced. Invariant: a kept envelope is never
  // deleted or replaced; keeping one already kept, compared by its bytes, adds nothing. A store that persists
  // has them durable before `keep` returns. SyncException, with nothing kept, where the store cannot keep
  // them (the default: a store that keeps none).
  virtual void keep(const std::vector<LaneEnvelope>& envelopes);
  // What `keep` kept of the lane, in the order kept.
  virtual std::vector<LaneEnvelope> kept(const std::string& lane) const;

  // The least counter this device may stamp its next op on `lane` with (`SyncEngine::nextCounter`);
  // 0 where none was set. It only grows: a store that persists keeps it with the lanes, durable
  // before `raiseCounterFloor` returns, and reads it back when it opens.
  virtual std::int64_t counterFloor(const std::string& lane) const;
  // Raises the lane's floor to `floor`; nothing where it stands there or higher already.
  // SyncException, with the floor as it was, where the store cannot keep it (the default: a store
  // that keeps none).
  virtual void raiseCounterFloor(const std::string& lane, std::int64_t floor);

  // Where this device found a lane drained beyond what it held of it from its start, so that the
  // lane now begins at the relay's count: how far it held the lane then, by count and chain head
  // (count 0 and an empty head where it held none of it). Invariant: set once per lane and never
  // moved, so that it names the first op this device lacks: the envelopes it kept from below that
  // point are the lane's own, and count as such. Durable like the counter floor; the default
  // records none.
  virtual std::map<std::string, LaneBase> lacking() const;
  virtual void setLacking(const std::string& lane, const LaneBase& at);
  // The held envelope of the lane at `seq`, or nothing. The default reads `opsSince`; stores
  // with direct access answer without copying the rest of the lane.
  virtual std::optional<LaneEnvelope> envelopeAt(const std::string& lane, std::int32_t seq) const;
  // Hands `visit` each held envelope of the lane, in seq order (nothing for an unknown lane). The
  // default reads `opsSince` for the lane; stores with direct access hand them over one at a
  // time, without a copy of the lane. `visit` must not change the store.
  virtual void forEachHeld(const std::string& lane,
                           const std::function<void(const LaneEnvelope&)>& visit) const;

  // Appends from here on may become durable only at `commitAppends`, together, rather than
  // one by one before each `append` returns. Stores that are not persisted ignore both.
  virtual void deferAppends() {}
  // Makes the deferred appends durable and ends the deferral; or, when the store cannot, takes
  // every one of them back out (the lanes are as at `deferAppends`) and throws SyncException.
  virtual void commitAppends() {}

  // The check of every append, the same for every store: version 3, this calendar, and the
  // lane's next seq. SyncException naming the fault.
  void checkAppendable(const LaneEnvelope& envelope) const;
  // The check of every `replaceFrom`, as `checkAppendable` for each envelope of the tail.
  void checkReplacement(const std::string& lane, std::int32_t from,
                        const std::vector<LaneEnvelope>& tail) const;
  // The check of every `restartAt`: each envelope of the tail one of this calendar's lane, in
  // order from where the lane begins again.
  void checkRestart(const std::string& lane, std::int32_t from, const std::vector<LaneEnvelope>& tail) const;

 private:
  void checkTail(const std::string& lane, std::int32_t from, const std::vector<LaneEnvelope>& tail) const;
};

}  // namespace vostrelle::sharing::sync
