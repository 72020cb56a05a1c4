#include "sharing/sync/sync_state.h"

#include <algorithm>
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

void SyncState::putInPlace(SharedRecordPtr record, const RecordTable::Place& place) {
  raise(greatestCounter_, record->greatestCounter());
  table_.putInPlace(std::move(record), place);
}

SyncState SyncState::apply(const SyncOp& op) const& {
  SyncState next = *this;
  next.applyInPlace(op);
  return next;
}

SyncState SyncState::apply(const SyncOp& op) && {
  applyInPlace(op);
  return std::move(*this);
}

void SyncState::applyInPlace(const SyncOp& op) {
  applyInPlace(op, table_.locate(op.recordId));
}

void SyncState::applyInPlace(const SyncOp& op, const RecordTable::Place& place) {
  const SharedRecordPtr* held = place.position ? &table_.at(*place.position) : nullptr;
  RecordFields fields = held ? (*held)->fields() : RecordFields();
  // Records are held for as long as the vault is open: room for exactly the fields they get.
  std::size_t added = 0;
  for (const auto& change : op.changes) added += fields.contains(change.first) ? 0 : 1;
  fields.reserve(fields.size() + added);
  for (const auto& [field, value] : op.changes) {
    const StampedValue* current = fields.find(field);
    if (current != nullptr && !(op.stamp > current->stamp)) continue;
    fields.put(field, StampedValue{value, op.stamp});
  }
  std::optional<SharedStamp> tombstone;
  if (held) tombstone = (*held)->deletedAt();
  if (op.deleted && (!tombstone || op.stamp > *tombstone)) tombstone = op.stamp;
  putInPlace(std::make_shared<const SharedRecord>(op.recordId, std::move(fields), std::move(tombstone)),
             place);
}

SyncState SyncState::applyAll(const std::vector<SyncOp>& ops) const& {
  return SyncState(*this).applyAll(ops);
}

SyncState SyncState::applyAll(const std::vector<SyncOp>& ops) && {
  // Ops are located in groups, so that the lookups of a group overlap in memory.
  constexpr std::size_t kGroup = 32;
  SyncState state = std::move(*this);
  std::vector<std::string_view> ids;
  for (std::size_t from = 0; from < ops.size(); from += kGroup) {
    const std::size_t until = std::min(ops.size(), from + kGroup);
    ids.clear();
    for (std::size_t i = from; i < until; ++i) ids.push_back(ops[i].recordId);
    const auto places = state.table_.locateAll(ids);
    for (std::size_t i = from; i < until; ++i) {
      const RecordTable::Place& place = places[i - from];
      // An id found absent may have been added by an earlier op of the group.
      if (place.position) {
        state.applyInPlace(ops[i], place);
      } else {
        state.applyInPlace(ops[i]);
      }
    }
  }
  return state;
}

SyncState SyncState::mergedWith(const SyncState& other) const {
  SyncState merged = *this;
  other.table_.forEach([&merged](const SharedRecordPtr& theirs) {
    const RecordTable::Place place = merged.table_.locate(theirs->id());
    if (!place.position) {
      merged.putInPlace(theirs, place);
      return;
    }
    const SharedRecordPtr* ours = &merged.table_.at(*place.position);
    RecordFields fields = (*ours)->fields();
    for (const auto& [field, value] : theirs->fields()) {
      const StampedValue* held = fields.find(field);
      if (held == nullptr || value.stamp > held->stamp) fields.put(field, value);
    }
    std::optional<SharedStamp> tombstone = (*ours)->deletedAt();
    const auto& theirTombstone = theirs->deletedAt();
    if (theirTombstone && (!tombstone || *theirTombstone > *tombstone)) tombstone = theirTombstone;
    merged.putInPlace(
        std::make_shared<const SharedRecord>(theirs->id(), std::move(fields), std::move(tombstone)), place);
  });
  return merged;
}

SyncState SyncState::ofRecords(const std::vector<SharedRecord>& records) {
  SyncState state;
  for (const SharedRecord& r : records) {
    state.putInPlace(std::make_shared<const SharedRecord>(r), state.table_.locate(r.id()));
  }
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
