// `SealedLaneStore`: the engine's lanes, held in an `InMemoryLaneStore` and mirrored into the
// vault as sealed records (reads are served from memory; the vault is read by `load`, when the
// vault opens, and for the envelopes `release` let go of):
//
//   "lane/" lane "/" seq   the envelope's serialised form (seq in decimal)
//   "lane-index"           JSON object: lane -> next seq, for every lane with envelopes or a base
//   "lane-bases"           JSON object: lane -> {"count": n, "head": text}, both always written
//   "lane-rewrite"         JSON object, there only while a rewrite of one lane (`replaceFrom`,
//                          `startAt`, `truncate`) is under way: {"lane", "oldBase"
//                          (absent: none), "oldNext", "held": hex SHA-256 chain over the old
//                          entries from max(from, old start) to oldNext, "newBase" (absent:
//                          none), "from", "tail": Base64 of each new envelope from `from` on,
//                          "cut": the mark the index is cut to (absent in a record written
//                          before rewrites cut the index first)}
//   "lane-kept/" lane "/" n  one envelope the lane gave up for another copy of it and did not place
//                          again (`keep`), its serialised form; n counts from 0 in the order kept
//   "lane-floors"          JSON object: lane -> the least counter this device may stamp its next
//                          op on that lane with (`counterFloor`), a signed 64-bit integer; there
//                          once a floor was raised. Written whole by each raise, which is durable
//                          before the raise returns; a missing record is no floor (0)
//   "lane-lacking"         JSON object: lane -> {"count": n, "head": text}, how far this device held
//                          a lane it found drained beyond that (`lacking`); set once per lane,
//                          written whole, read back strictly at open (one that does not read
//                          lacks nothing, with a warning)
//   "lane-replacement", "lane-replaced"  an unfinished replacement recorded by an earlier
//                          version (a tail, and the lane as it found it); settled once by `load`
//   "lane-confirmed", "lane-answered"  written by earlier versions (a partner's confirmation of
//                          our lane, the requests answered); never read, and left as they are
//
// Kept envelopes are never removed or written over: `keep` writes each at the first n that holds
// no record (one that does not open counts as taken), once it is durable, so a crash leaves every
// kept envelope whole or the last one not kept.
//
// The JSON records are compact and read back strictly. A lane loads from its base up to its index
// mark; whatever else the vault holds under its entry names (a leftover) is never read as the
// lane. The desktop application shares the vault, knows no rewrite record and reads a lane the
// same way: its base from "lane-bases", then its entries from the base's count up to the index
// mark, stopping at the first missing one. It appends at a lane's next seq, then moves the
// index. A base the index does not count (a truncation stopped between the two records by a
// writer without the rewrite record) is dropped by the next load, before the index can count its
// lane again.
//
// Invariant, at every point a crash can stop a write: what that reading finds of a lane is one
// copy of it, whole under that copy's base, or the part two copies share: never entries of
// one copy counted under the other's base or beside the other's entries. An append stores its
// envelope before the index counts it; a compaction stores the new bases before it removes what
// they cover; a cut (`replaceFrom` with no tail) is one write of the index. Any other rewrite
// changes more than one record can say at once, so it first writes "lane-rewrite", stating the
// lane as it was and as it is to be, and then:
//   1. cuts the index to where the two copies part ("cut"): to `from` for a new tail on the same
//      base; for a new base, to no entry under either base, the lane named in the index before
//      its new base is stored (a reader ignores a base the index does not name, and would read
//      the lane from 0 under none);
//   2. stores the new bases, which then count nothing above the index;
//   3. stores the tail's entries, all above the index;
//   4. moves the index to the new end, which counts the new copy whole;
//   5. removes the record, then the old entries past the new end, which no index counts.
// A load that finds the record settles it before anything is loaded, by what the vault shows.
// The index at the cut, or at the old end over the old entries whole, is the rewrite stopped: it
// is finished. At or past the new end over the tail whole, it stopped after step 4: only the
// removals are left, and whatever the application appended after the new end stays. Anything
// else is what the application made of the lane since (appended to the old copy or to the cut,
// or compacted it): the lane stays as stored, with its bases, and the tail is offered as
// another copy of the lane's end (`droppedCopy`). A record without "cut" was written by a
// rewrite that moved the index before storing the tail; one whose index stands at the new end is
// finished likewise. Settling writes only the rewritten lane's mark
// and base, and its base only where the vault still holds the old one, so that no base or mark
// the application wrote since is lost.
//
// An append that cannot be stored is taken back out of memory and fails with SyncException; a
// failed write of the index or the bases in any other operation fails too, after memory changed
// (the next successful write of the same record brings the vault up to memory again), and a
// rewrite whose writes failed is finished before the lanes change again.
//
// No lock of its own: the engine calls it under its `SyncLock`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/lane_store.h"

namespace vostrelle::sharing::storage::sealed {

class SealedLaneStore final : public sync::LaneStore {
 public:
  static constexpr std::string_view kIndexRecord = "lane-index";
  static constexpr std::string_view kBasesRecord = "lane-bases";
  static constexpr std::string_view kRewriteRecord = "lane-rewrite";
  static constexpr std::string_view kReplacementRecord = "lane-replacement";
  static constexpr std::string_view kReplacedRecord = "lane-replaced";
  static constexpr std::string_view kFloorsRecord = "lane-floors";
  static constexpr std::string_view kLackingRecord = "lane-lacking";

  // A rewrite of one lane, as "lane-rewrite" states it.
  struct Rewrite {
    std::string lane;
    std::optional<sync::LaneBase> oldBase;
    std::int32_t oldNext = 0;
    std::string held;
    std::optional<sync::LaneBase> newBase;
    std::int32_t from = 0;
    std::vector<sync::LaneEnvelope> tail;
    // Written with the record: the index is cut before anything else is written.
    bool cutFirst = true;

    std::int32_t oldStart() const;
    std::int32_t newStart() const;
    std::int32_t newNext() const;
    // Where the index is cut: where the copies part on one base; on a new one, at or below both
    // starts, where neither base counts an entry.
    std::int32_t cut() const;
  };

  static std::string entryName(const std::string& lane, std::int32_t seq);
  static std::string keptName(const std::string& lane, std::int64_t n);
  static Bytes encodeIndex(const sync::LaneMarks& marks);
  static Bytes encodeBases(const sync::LaneBases& bases);
  // Nothing for text that is not the form exactly.
  static std::optional<sync::LaneMarks> decodeIndex(ByteView bytes);
  static std::optional<sync::LaneBases> decodeBases(ByteView bytes);
  static Bytes encodeFloors(const std::map<std::string, std::int64_t>& floors);
  // Nothing for text that is not the form exactly, or a floor below 0.
  static std::optional<std::map<std::string, std::int64_t>> decodeFloors(ByteView bytes);
  static Bytes encodeRewrite(const Rewrite& rewrite);
  // Nothing for text that is not the form, or a tail that does not follow on from `from`.
  static std::optional<Rewrite> decodeRewrite(ByteView bytes);

  SealedLaneStore(std::string calendarId, std::shared_ptr<const SealedStore> store,
                  std::shared_ptr<sync::InMemoryLaneStore> memory);

  // A memory store for the calendar, filled from the vault, and the sealed store over it. Lanes
  // load in ascending order of name (by UTF-16 code unit), each from its base up to its index
  // mark. A lane whose entry is missing or damaged ends before it, with a warning, so that the
  // relay can refill the rest; an unreadable index or bases record counts as empty, with a
  // warning (an unfinished rewrite then cannot be settled, and its record goes). An unfinished
  // rewrite is settled first (see above), with a warning where the lane changed since; the tail
  // of one dropped is `droppedCopy`. Never fails for what the lanes' records hold; SyncException
  // when settling cannot write, and when "lane-floors" is there but does not read: the device
  // cannot tell then which counters it has used, and stamps nothing until the record is mended
  // (it is left as it is).
  static std::shared_ptr<SealedLaneStore> load(const std::string& calendarId,
                                               std::shared_ptr<const SealedStore> store);

  const std::string& calendarId() const override { return calendarId_; }
  bool canCompact() const override { return true; }
  std::vector<sync::LaneEnvelope> all() const override { return memory_->all(); }
  void append(const sync::LaneEnvelope& envelope) override;
  bool appendIfNew(const sync::LaneEnvelope& envelope) override;
  std::optional<sync::LaneBase> baseOf(const std::string& lane) const override {
    return memory_->baseOf(lane);
  }
  void compactTo(const sync::LaneBases& bases) override;
  sync::LaneMarks highWaterMarks() const override { return memory_->highWaterMarks(); }
  std::int32_t nextSeq(const std::string& lane) const override { return memory_->nextSeq(lane); }
  std::vector<sync::LaneEnvelope> opsSince(const sync::LaneMarks& marks) const override {
    return memory_->opsSince(marks);
  }
  void startAt(const std::string& lane, const sync::LaneBase& base) override;
  void truncate(const std::string& lane) override;
  // Deferred appends stage their entries unsynced and leave the index alone; the commit syncs
  // the vault once and then writes the index that counts them. The index never counts an
  // entry that has not been synced, so a crash before the commit loses only the deferred
  // appends, which nothing has been told are stored.
  void deferAppends() override;
  void commitAppends() override;
  // Each envelope not kept yet goes to its own record; SyncException when the vault does not take
  // one (those stored before it stay kept). The lane's kept records are read once, at its first
  // keep; after that a keep reads nothing and writes only what it adds.
  void keep(const std::vector<sync::LaneEnvelope>& envelopes) override;
  std::int64_t counterFloor(const std::string& lane) const override { return memory_->counterFloor(lane); }
  // The vault's record first, then memory: a failed write (SyncException) leaves the floor as it was.
  void raiseCounterFloor(const std::string& lane, std::int64_t floor) override;
  std::map<std::string, sync::LaneBase> lacking() const override { return memory_->lacking(); }
  void setLacking(const std::string& lane, const sync::LaneBase& at) override;
  // Read from the vault; a record that does not read as an envelope of the lane is passed over.
  std::vector<sync::LaneEnvelope> kept(const std::string& lane) const override;
  // The tail of a rewrite that `load` dropped because the lane grew since it was recorded, until
  // `forgetDroppedCopy`, which also removes its record.
  std::vector<sync::LaneEnvelope> droppedCopy() const override { return dropped_; }
  void forgetDroppedCopy() override;
  void replaceFrom(const std::string& lane, std::int32_t from,
                   const std::vector<sync::LaneEnvelope>& tail) override;
  void restartAt(const std::string& lane, const std::optional<sync::LaneBase>& base,
                 const std::vector<sync::LaneEnvelope>& tail) override;
  std::optional<sync::LaneEnvelope> envelopeAt(const std::string& lane, std::int32_t seq) const override {
    return memory_->envelopeAt(lane, seq);
  }
  void forEachHeld(const std::string& lane,
                   const std::function<void(const sync::LaneEnvelope&)>& visit) const override {
    memory_->forEachHeld(lane, visit);
  }

  const sync::InMemoryLaneStore& memory() const { return *memory_; }
  // Lets go of the envelopes held in memory: from here on each is read back from the vault when
  // asked for (a large calendar's lanes need not stay in memory once their ops are applied). An
  // entry that no longer reads as the envelope stored there fails that read with SyncException,
  // with a warning. Nothing is let go of while appends are deferred or a rewrite is unfinished:
  // memory may then hold envelopes the vault does not read back yet.
  void release() {
    if (!deferredFrom_ && !unfinished_) memory_->release();
  }

 private:
  // The envelope stored for (lane, seq); SyncException, with a warning, when it does not read.
  static sync::LaneEnvelope readEntry(const SealedStore& store, const std::string& lane, std::int32_t seq);
  // A stored entry opened and checked to be the envelope at its place, or why it is not.
  enum class EntryFault { Missing, Unopened, Damaged };
  using Entry = std::variant<sync::LaneEnvelope, EntryFault>;
  static Entry openEntry(const SealedStore& store, const std::string& lane, std::int32_t seq);
  struct Dropped {
    std::vector<sync::LaneEnvelope> tail;
    std::vector<std::string> records;  // the records that state it
  };
  static Dropped loadInto(sync::InMemoryLaneStore& memory, const SealedStore& store);
  // Settles an unfinished rewrite found in the vault, then an unfinished replacement of the earlier
  // form, against the index and bases the load read (and which are brought up to what settling
  // writes); answers the tail of one dropped.
  static std::vector<sync::LaneEnvelope> settleRewrite(const SealedStore& store, sync::LaneMarks& index,
                                                       sync::LaneBases& bases);
  static std::vector<sync::LaneEnvelope> settleReplacement(const SealedStore& store, sync::LaneMarks& index,
                                                           sync::LaneBases& bases);
  // Settles `rewrite` by what the vault shows; `records` are the records that state it, removed
  // once it is finished, or kept beside the tail answered when it is dropped.
  static std::vector<sync::LaneEnvelope> settle(const SealedStore& store, const Rewrite& rewrite,
                                                sync::LaneMarks& index, sync::LaneBases& bases,
                                                const std::vector<std::string>& records);
  // The rewrite's writes after its record: the cut (unless `cutDone`), the new bases (with
  // `writeBases`), the tail, the index at the new end, the removal of `records`, then the old
  // entries past the new end. `index` and `bases` are the records as they are to end.
  static void writeRewrite(const SealedStore& store, const Rewrite& rewrite, const sync::LaneMarks& index,
                           const sync::LaneBases& bases, bool cutDone, bool writeBases,
                           const std::vector<std::string>& records);
  // Removes the old entries from `end` (at least the old start) up to the old end.
  static void removeOldPast(const SealedStore& store, const Rewrite& rewrite, std::int32_t end);
  // Records the rewrite, makes it in memory, then writes it.
  void rewrite(const std::string& lane, const std::optional<sync::LaneBase>& base, std::int32_t from,
               const std::vector<sync::LaneEnvelope>& tail, bool restart);
  // Finishes a rewrite whose writes failed before the lanes change again: while its record is
  // there, the lane it rewrites must not grow.
  void finishUnfinished();
  // Makes the entries staged by deferred appends durable, before an index may count them.
  void syncStaged();
  void writeIndex();
  void writeBases() const;
  // SyncException "Could not store <record>: <cause>" when the vault does not take it.
  void writeRecord(std::string_view record, ByteView bytes) const;

  std::string calendarId_;
  std::shared_ptr<const SealedStore> store_;
  std::shared_ptr<sync::InMemoryLaneStore> memory_;
  std::optional<sync::LaneMarks> deferredFrom_;  // the marks at `deferAppends`, while deferring
  mutable bool unsynced_ = false;                // entries staged since the last sync
  std::optional<Rewrite> unfinished_;
  // The tail of a rewrite that the load dropped over a grown lane, until the engine took it.
  std::vector<sync::LaneEnvelope> dropped_;
  std::vector<std::string> droppedRecords_;
  // Per lane, what `keep` has found and written of its kept records: the first free n, and the
  // SHA-256 of each kept envelope that opened.
  struct KeptLane {
    std::int64_t next = 0;
    std::set<Bytes> digests;
  };
  std::map<std::string, KeptLane> kept_;
};

}  // namespace vostrelle::sharing::storage::sealed
