// `SharedRecord`: one replicated record: every field ever written with the stamp of its
// winning write (cleared fields included), and its tombstone, the greatest deletion stamp
// applied to it. A write newer than the tombstone brings the whole record back.
// Immutable; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sharing/sync/sync_op.h"

namespace vostrelle::sharing::sync {

// Field -> stamped value, in the order the fields were first written. At most one entry per
// field; with 65 field names a flat list is the cheapest map.
class RecordFields {
 public:
  using Entry = std::pair<SharedField, StampedValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  RecordFields() = default;

  const StampedValue* find(SharedField field) const noexcept;
  bool contains(SharedField field) const noexcept { return find(field) != nullptr; }
  // Adds at the end, or replaces in place.
  void put(SharedField field, StampedValue value);
  void reserve(std::size_t count) { entries_.reserve(count); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // Map equality: the same fields with equal values, in any order.
  friend bool operator==(const RecordFields& a, const RecordFields& b);

 private:
  std::vector<Entry> entries_;
};

class SharedRecord {
 public:
  SharedRecord(std::string id, RecordFields fields, std::optional<SharedStamp> deletedAt);

  const std::string& id() const noexcept { return id_; }
  const RecordFields& fields() const noexcept { return fields_; }
  const std::optional<SharedStamp>& deletedAt() const noexcept { return deletedAt_; }

  // True when there is a tombstone and no field's stamp is greater than it.
  bool isDeleted() const noexcept { return deleted_; }
  // The field's value; nothing when never written or cleared.
  const std::optional<SharedValue>& get(SharedField field) const noexcept;
  // The integer of a `Number` value; nothing for any other content.
  std::optional<std::int32_t> number(SharedField field) const noexcept;
  // The relation named exactly by the text of RELATION; BASE otherwise.
  SharedRelation relation() const noexcept;
  // The greatest counter among the field stamps and the tombstone; nothing without stamps.
  std::optional<std::int64_t> greatestCounter() const noexcept;

  friend bool operator==(const SharedRecord& a, const SharedRecord& b) {
    return a.id_ == b.id_ && a.deletedAt_ == b.deletedAt_ && a.fields_ == b.fields_;
  }

 private:
  std::string id_;
  RecordFields fields_;
  std::optional<SharedStamp> deletedAt_;
  bool deleted_ = false;
};

using SharedRecordPtr = std::shared_ptr<const SharedRecord>;

}  // namespace vostrelle::sharing::sync
