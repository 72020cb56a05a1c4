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
//                          none), "from", "tail": Base64 of each new envelope from `from` on}
//   "lane-kept/" lane "/" n  one envelope the lane gave up that this device cannot write again
//                          (`keep`), its serialised form; n counts from 0 in the order kept
//
// Kept envelopes are never removed or written over: `keep` writes each at the first n that holds
// no record (one that does not open counts as taken), once it is durable, so a crash leaves every
// kept envelope whole or the last one not kept.
// The JSON records are compact and read back strictly. A lane loads from its base up to its index
// mark; whatever else the vault holds under its entry names (a leftover) is never read as the
// lane. Writes keep that so at every point a crash can stop them: an envelope is stored before
// the index counts it; a compaction stores the new bases before it removes what they cover; a cut
// (`replaceFrom` with no tail) is one write of the index. A base the index does not count (a
// truncation stopped between the two records by a writer without the rewrite record) is dropped
// by the next load, before the index can count its lane again.
//
// Any other rewrite changes the lane's start, end and entries, more than one record can say at
// once, so its one committing write is "lane-rewrite", stating the lane as it was and as it is to
// be. Before it, the places where the application would append before and after the index moves
// are cleared where the rewrite writes neither, so that an entry found there is known for the
// application's. After it: the tail's entries outside the old lane, the bases, the index (moving
// the lane's end: from here on an application appending by the index appends to the new lane),
// the tail's entries over the old lane, the record's removal, then the old entries past the new
// end. The old lane's entries stay whole until the index has moved. A load that finds the record
// settles it before anything is loaded, by what the vault shows: the index still at the old end
// with the old entries whole, or at the new end, is the rewrite stopped, and it is finished; an
// index grown past the end it had is what the desktop application (which shares the vault and
// appends by the index alone) appended since, and is kept: onto the new lane the rewrite is
// finished below it; onto the old lane the old lane stays whole with the old bases, and the tail
// is offered as another copy of the lane's end (`droppedCopy`). Either way the lane loads old or
// new, whole, with everything appended since.
//
// An append that cannot be stored is taken back out of memory and fails with SyncException; a
// failed write of the index or the bases in any other operation fails too, after memory changed
// (the next successful write of the same record brings the vault up to memory again), and a
// rewrite whose writes failed is finished before the lanes change again.
//
// No lock of its own: the engine calls it under its `SyncLock`.
#pragma once

#include <memory>
#include <optional>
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

  // A rewrite of one lane, as "lane-rewrite" states it.
  struct Rewrite {
    std::string lane;
    std::optional<sync::LaneBase> oldBase;
    std::int32_t oldNext = 0;
    std::string held;
    std::optional<sync::LaneBase> newBase;
    std::int32_t from = 0;
    std::vector<sync::LaneEnvelope> tail;

    std::int32_t oldStart() const;
    std::int32_t newNext() const;
  };

  static std::string entryName(const std::string& lane, std::int32_t seq);
  static std::string keptName(const std::string& lane, std::int64_t n);
  static Bytes encodeIndex(const sync::LaneMarks& marks);
  static Bytes encodeBases(const sync::LaneBases& bases);
  // Nothing for text that is not the form exactly.
  static std::optional<sync::LaneMarks> decodeIndex(ByteView bytes);
  static std::optional<sync::LaneBases> decodeBases(ByteView bytes);
  static Bytes encodeRewrite(const Rewrite& rewrite);
  // Nothing for text that is not the form, or a tail that does not follow on from `from`.
  static std::optional<Rewrite> decodeRewrite(ByteView bytes);

  SealedLaneStore(std::string calendarId, std::shared_ptr<const SealedStore> store,
                  std::shared_ptr<sync::InMemoryLaneStore> memory);

  // Fills `memory` from the vault. Lanes load in ascending order of name (by UTF-16 code unit),
  // each from its base up to its index mark. A lane whose entry is missing or damaged ends before
  // it, with a warning, so that the relay can refill the rest; an unreadable index or bases
  // record counts as empty, with a warning. An unfinished rewrite is settled first (see above),
  // with a warning where the lane changed since; answers the tail of one dropped because the
  // old lane grew since, whose record stays until `forgetDroppedCopy`, empty when none. Never
  // fails for what the vault holds; SyncException when settling cannot write.
  static std::vector<sync::LaneEnvelope> loadInto(sync::InMemoryLaneStore& memory, const SealedStore& store);
  // A memory store for the calendar, loaded, and the sealed store over it.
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
  // one (those stored before it stay kept).
  void keep(const std::vector<sync::LaneEnvelope>& envelopes) override;
  // Read from the vault; a record that does not read as an envelope of the lane is passed over.
  std::vector<sync::LaneEnvelope> kept(const std::string& lane) const override;
  // The tail of a rewrite that `load` dropped because the lane grew since it was recorded, until
  // `forgetDroppedCopy`, which also removes its record.
  std::vector<sync::LaneEnvelope> droppedCopy() const override { return dropped_; }
  void forgetDroppedCopy() override;
  void replaceFrom(const std::string& lane, std::int32_t from,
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
  // Settles an unfinished rewrite found in the vault, whose index and bases the load read (and
  // which are brought up to what it writes); answers the tail of one dropped.
  static std::vector<sync::LaneEnvelope> settleRewrite(const SealedStore& store, sync::LaneMarks& index,
                                                       sync::LaneBases& bases);
  // The rewrite's writes after its record, ending with the record's removal and the old entries
  // past the new end; `index` and `bases` as they are to be stored.
  static void writeRewrite(const SealedStore& store, const Rewrite& rewrite, const sync::LaneMarks& index,
                           const sync::LaneBases& bases, bool basesChange);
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
};

}  // namespace vostrelle::sharing::storage::sealed
