#include "sharing/sync/sync_state.h"

#include <memory>

namespace vostrelle::sharing::sync {

namespace {

void raise(std::optional<std::int64_t>& greatest, std::optional<std::int64_t> candidate) {
  if (candidate && (!greatest || *candidate > *greatest)) greatest = candidate;
}

}  // namespace

std::vector<SharedRecordPtr> SyncState::records() const {
  std::vector<SharedRecordPtr> out;
  table_.forEach([&out](const SharedRecordPtr& r) {
    if (!r->isDeleted()) out.push_back(r);
  });
  return out;
}

std::vector<std::string> SyncState::tombstonedIds() const {
  std::vector<std::string> out;
  table_.forEach([&out](const SharedRecordPtr& r) {
    if (r->isDeleted()) out.push_back(r->id());
  });
  return out;
}

SharedRecordPtr SyncState::find(std::string_view id) const {
  const SharedRecordPtr* held = table_.find(id);
  return held == nullptr ? nullptr : *held;
}

SharedRecordPtr SyncState::record(std::string_view id) const {
  SharedRecordPtr held = find(id);
  return held && !held->isDeleted() ? held : nullptr;
}

std::vector<SharedRecordPtr> SyncState::children(std::string_view parentId, SharedRelation relation) const {
  std::vector<SharedRecordPtr> out;
  table_.forEach([&](const SharedRecordPtr& r) {
    if (r->isDeleted() || r->relation() != relation) return;
    const auto& parent = r->get(SharedField::PARENT_ID);
    if (!parent) return;
    const auto* text = parent->as<SharedValue::Text>();
    if (text != nullptr && text->value == parentId) out.push_back(r);
  });
  return out;
}

SyncState SyncState::put(SharedRecordPtr record) const {
  SyncState next;
  next.greatestCounter_ = greatestCounter_;
  raise(next.greatestCounter_, record->greatestCounter());
  next.table_ = table_.put(std::move(record));
  return next;
}

SyncState SyncState::apply(const SyncOp& op) const {
  const SharedRecordPtr* held = table_.find(op.recordId);
  RecordFields fields = held ? (*held)->fields() : RecordFields();
  for (const auto& [field, value] : op.changes) {
    const StampedValue* current = fields.find(field);
    if (current != nullptr && !(op.stamp > current->stamp)) continue;
    fields.put(field, StampedValue{value, op.stamp});
  }
  std::optional<SharedStamp> tombstone;
  if (held) tombstone = (*held)->deletedAt();
  if (op.deleted && (!tombstone || op.stamp > *tombstone)) tombstone = op.stamp;
  return put(std::make_shared<const SharedRecord>(op.recordId, std::move(fields), std::move(tombstone)));
}

SyncState SyncState::applyAll(const std::vector<SyncOp>& ops) const {
  SyncState state = *this;
  for (const SyncOp& op : ops) state = state.apply(op);
  return state;
}

SyncState SyncState::mergedWith(const SyncState& other) const {
  SyncState merged = *this;
  other.table_.forEach([&merged](const SharedRecordPtr& theirs) {
    const SharedRecordPtr* ours = merged.table_.find(theirs->id());
    if (ours == nullptr) {
      merged = merged.put(theirs);
      return;
    }
    RecordFields fields = (*ours)->fields();
    for (const auto& [field, value] : theirs->fields()) {
      const StampedValue* held = fields.find(field);
      if (held == nullptr || value.stamp > held->stamp) fields.put(field, value);
    }
    std::optional<SharedStamp> tombstone = (*ours)->deletedAt();
    const auto& theirTombstone = theirs->deletedAt();
    if (theirTombstone && (!tombstone || *theirTombstone > *tombstone)) tombstone = theirTombstone;
    merged = merged.put(std::make_shared<const SharedRecord>(theirs->id(), std::move(fields), std::move(tombstone)));
  });
  return merged;
}

SyncState SyncState::ofRecords(const std::vector<SharedRecord>& records) {
  SyncState state;
  for (const SharedRecord& r : records) state = state.put(std::make_shared<const SharedRecord>(r));
  return state;
}

bool operator==(const SyncState& a, const SyncState& b) {
  if (a.size() != b.size()) return false;
  bool equal = true;
  a.table_.forEach([&](const SharedRecordPtr& r) {
    if (!equal) return;
    const SharedRecordPtr* other = b.table_.find(r->id());
    equal = other != nullptr && (*other == r || **other == *r);
  });
  return equal;
}

}  // namespace vostrelle::sharing::sync
