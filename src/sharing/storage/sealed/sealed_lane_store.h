// `SealedLaneStore`: the engine's lanes, held in an `InMemoryLaneStore` and mirrored into the
// vault as sealed records (reads are served from memory; the vault is read by `load`, when the
// vault opens, and for the envelopes `release` let go of):
//
//   "lane/" lane "/" seq   the envelope's serialised form (seq in decimal)
//   "lane-index"           JSON object: lane -> next seq, for every lane with envelopes or a base
//   "lane-bases"           JSON object: lane -> {"count": n, "head": text}, both always written
//   "lane-replacement"     JSON array: Base64 of each envelope of a `replaceFrom` tail, in seq
//                          order; there only while a replacement is under way (absent: none)
//   "lane-replaced"        JSON object: the lane as the replacement found it, {"next": its next
//                          seq, "held": hex SHA-256 chain over its entries from the tail's first
//                          seq up to next, "replacement": hex SHA-256 of the "lane-replacement"
//                          plaintext it belongs to}; stored just before that record, removed
//                          just after it (a replacement recorded without it is one whose lane
//                          is not known)
//
// The JSON records are compact and read back strictly. Writes come in an order that leaves a
// state that loads consistently after a crash at any point: an envelope is stored before the
// index counts it, a truncation rewrites the index and bases before it removes the entries, a
// compaction stores the new bases before it removes what they cover, and a replacement stores its
// whole tail in "lane-replacement" before it touches the lane (`load` finishes one it finds).
// Orphaned entries left by a crash are never read and are overwritten by the next append at their
// place.
//
// The desktop application shares the vault and appends to the lanes by the index alone, so a
// replacement that a crash stopped may find the lane grown since. `load` finishes one only over
// a lane that it can have left so itself: as "lane-replaced" says it was, stopped below the tail,
// or with the tail in place (then only the records go). Over any other lane it would remove what
// the application appended, so the replacement is dropped with a warning, the lane stays as
// stored and the engine meets the other copy of the lane again.
//
// An append that cannot be stored is taken back out of memory and fails with SyncException; a
// failed write of the index or the bases in any other operation fails too, after memory changed
// (the next successful write of the same record brings the vault up to memory again), and a
// replacement whose writes failed is finished before the lanes change again.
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
  static constexpr std::string_view kReplacementRecord = "lane-replacement";
  static constexpr std::string_view kReplacedRecord = "lane-replaced";

  static std::string entryName(const std::string& lane, std::int32_t seq);
  static Bytes encodeIndex(const sync::LaneMarks& marks);
  static Bytes encodeBases(const sync::LaneBases& bases);
  // Nothing for text that is not the form exactly.
  static std::optional<sync::LaneMarks> decodeIndex(ByteView bytes);
  static std::optional<sync::LaneBases> decodeBases(ByteView bytes);
  static Bytes encodeReplacement(const std::vector<sync::LaneEnvelope>& tail);
  // Nothing for text that is not the form, or for no envelope.
  static std::optional<std::vector<sync::LaneEnvelope>> decodeReplacement(ByteView bytes);

  SealedLaneStore(std::string calendarId, std::shared_ptr<const SealedStore> store,
                  std::shared_ptr<sync::InMemoryLaneStore> memory);

  // Fills `memory` from the vault. Lanes load in ascending order of name (by UTF-16 code unit),
  // each from its base up to its index mark. A lane whose entry is missing or damaged ends before
  // it, with a warning, so that the relay can refill the rest; an unreadable index or bases
  // record counts as empty, with a warning. A replacement left unfinished is finished over a lane
  // it can have left so itself, and dropped with a warning over any other (one that no longer
  // reaches its start, or one changed since). Answers the tail of one dropped because its lane
  // changed since, whose records stay until `forgetDroppedCopy`; empty when none. Never fails for
  // what the vault holds; SyncException when finishing a replacement cannot write.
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
  // Stored as a replacement is, after the bases and the index have let the lane go: a load that
  // finds the record while the lane still stands where it did drops it and keeps the lane, and
  // one that finds the lane let go finishes it.
  std::vector<sync::LaneEnvelope> droppedCopy() const override { return dropped_; }
  void forgetDroppedCopy() override;
  void restartAt(const std::string& lane, const std::optional<sync::LaneBase>& base,
                 const std::vector<sync::LaneEnvelope>& tail) override;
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
  // with a warning. Nothing is let go of while appends are deferred or a replacement is
  // unfinished: memory may then hold envelopes the vault does not read back yet.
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
  // Whether the lane as loaded is the one "lane-replaced" recorded for this replacement (the
  // plaintext of its record, its tail).
  static bool asRecorded(const sync::InMemoryLaneStore& memory, const SealedStore& store, ByteView record,
                         const std::vector<sync::LaneEnvelope>& tail);
  // "lane-replaced" for the lane as it is before the tail goes in.
  static Bytes encodeReplaced(const sync::InMemoryLaneStore& memory, const SealedStore& store,
                              ByteView record, const std::vector<sync::LaneEnvelope>& tail);
  // Puts a stored replacement's tail in place, in memory and in the vault, and drops the records.
  static void finishReplacement(sync::InMemoryLaneStore& memory, const SealedStore& store,
                                const std::vector<sync::LaneEnvelope>& tail);
  // Finishes a replacement whose writes failed before the lanes change again: while its record
  // is there, the lane it replaces must not grow.
  void finishUnfinished();
  void writeIndex();
  void writeBases() const;
  // SyncException "Could not store <record>: <cause>" when the vault does not take it.
  void writeRecord(std::string_view record, ByteView bytes) const;

  std::string calendarId_;
  std::shared_ptr<const SealedStore> store_;
  std::shared_ptr<sync::InMemoryLaneStore> memory_;
  std::optional<sync::LaneMarks> deferredFrom_;  // the marks at `deferAppends`, while deferring
  mutable bool unsynced_ = false;                // entries staged since the last sync
  std::optional<std::vector<sync::LaneEnvelope>> unfinished_;
  // The tail of a replacement that the load dropped over a changed lane, until the engine took it.
  std::vector<sync::LaneEnvelope> dropped_;
};

}  // namespace vostrelle::sharing::storage::sealed
