// `SyncState`: the replicated state of a shared calendar, every op of every lane folded into
// one map from record id to `SharedRecord` by last writer wins per field, with a tombstone
// per record. Devices that saw the same ops hold equal states whatever the order of arrival,
// as long as no two different writes carry the same stamp.
//
// Immutable: `apply`, `applyAll` and `mergedWith` return new states that share structure with
// this one, so a state once handed out never changes and may be read from any thread.
// The map keeps the order in which ids first entered it; deleted records stay in it and are
// only hidden by the reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/sync/record_table.h"
#include "sharing/sync/shared_record.h"
#include "sharing/sync/sync_op.h"

namespace vostrelle::sharing::sync {

class SyncState {
 public:
  static SyncState empty() { return SyncState(); }

  // Live records, in map order.
  std::vector<SharedRecordPtr> records() const;
  // Ids of deleted records, in map order.
  std::vector<std::string> tombstonedIds() const;
  // The live record under `id`, or nullptr (also for a deleted one).
  SharedRecordPtr record(std::string_view id) const;
  // Live records whose PARENT_ID is the text `parentId` and whose relation is `relation`.
  std::vector<SharedRecordPtr> children(std::string_view parentId, SharedRelation relation) const;

  SyncState apply(const SyncOp& op) const&;
  // The same for a state that is about to be dropped (`std::move(state).apply(op)`): the
  // parts no other state shares are reused instead of copied.
  SyncState apply(const SyncOp& op) &&;
  SyncState applyAll(const std::vector<SyncOp>& ops) const&;
  SyncState applyAll(const std::vector<SyncOp>& ops) &&;
  SyncState mergedWith(const SyncState& other) const;

  // Every record, deleted ones included: `find` by id, `forEach` in map order.
  SharedRecordPtr find(std::string_view id) const;
  template <typename Visit>
  void forEach(Visit&& visit) const {
    table_.forEach([&visit](const SharedRecordPtr& r) { visit(*r); });
  }
  std::size_t size() const noexcept { return table_.size(); }

  // The greatest counter among every field stamp and tombstone of every record, deleted
  // records included; nothing when the state holds no stamp. Kept as ops land, so that
  // stamping a new op costs nothing.
  std::optional<std::int64_t> greatestCounter() const noexcept { return greatestCounter_; }

  // A state of the given records, a later record replacing an earlier one of the same id.
  static SyncState ofRecords(const std::vector<SharedRecord>& records);

  // Equal records under equal ids; map order does not count.
  friend bool operator==(const SyncState& a, const SyncState& b);

 private:
  void putInPlace(SharedRecordPtr record, const RecordTable::Place& place);
  void applyInPlace(const SyncOp& op);
  void applyInPlace(const SyncOp& op, const RecordTable::Place& place);

  RecordTable table_;
  std::optional<std::int64_t> greatestCounter_;
};

}  // namespace vostrelle::sharing::sync
