// `SharedRecord`: one replicated record: every field ever written with the stamp of its
// winning write (cleared fields included), and its tombstone, the greatest deletion stamp
// applied to it. A write newer than the tombstone brings the whole record back.
// Immutable; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sharing/sync/sync_op.h"

namespace vostrelle::sharing::sync {

// Field -> stamped value, in the order the fields were first written. At most one entry per
// field; with 65 field names a flat list is the cheapest map. A record holds its fields for as
// long as the vault is open: the values stand in one block followed by their fields, a byte
// each, rather than each field padded out to a value's alignment beside it.
class RecordFields {
 public:
  // A field and its value, as iterating gives them.
  using Entry = std::pair<SharedField, const StampedValue&>;
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    using pointer = void;

    const_iterator() = default;
    Entry operator*() const noexcept { return {SharedField(of_->fieldAt(at_)), of_->values_[at_]}; }
    const_iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.of_ == b.of_ && a.at_ == b.at_;
    }

   private:
    friend class RecordFields;
    const_iterator(const RecordFields* of, std::size_t at) noexcept : of_(of), at_(at) {}
    const RecordFields* of_ = nullptr;
    std::size_t at_ = 0;
  };

  RecordFields() = default;
  RecordFields(const RecordFields& other);
  RecordFields(RecordFields&& other) noexcept
      : values_(std::exchange(other.values_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  RecordFields& operator=(RecordFields other) noexcept {
    std::swap(values_, other.values_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~RecordFields();

  const StampedValue* find(SharedField field) const noexcept;
  bool contains(SharedField field) const noexcept { return find(field) != nullptr; }
  // Adds at the end, or replaces in place.
  void put(SharedField field, StampedValue value);
  void reserve(std::size_t count);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  // Map equality: the same fields with equal values, in any order.
  friend bool operator==(const RecordFields& a, const RecordFields& b);

 private:
  // The fields stand after the `capacity_` values of the block.
  SharedField::Entry* fields() const noexcept {
    return reinterpret_cast<SharedField::Entry*>(values_ + capacity_);
  }
  SharedField::Entry fieldAt(std::size_t at) const noexcept { return fields()[at]; }
  // Moves the entries into a block of room for `capacity` of them.
  void moveTo(std::size_t capacity);

  StampedValue* values_ = nullptr;  // a block of `capacity_` values and then as many fields
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class SharedRecord {
 public:
  SharedRecord(std::string id, RecordFields fields, std::optional<SharedStamp> deletedAt);

  const std::string& id() const noexcept { return id_; }
  const RecordFields& fields() const noexcept { return fields_; }
  const std::optional<SharedStamp>& deletedAt() const noexcept { return deletedAt_; }

  // True when there is a tombstone and no field's stamp is greater than it.
  bool isDeleted() const noexcept { return deleted_; }
  // Whether a deletion under `stamp` still decides anything here by last writer wins, now or once
  // writes made before it arrive: not where a tombstone or a field stands above it, as one that
  // does only ever grows. With `orEqual`, one under `stamp` itself stands above it too: another op
  // under that stamp, which decided the record in its place.
  bool deletionCounts(const SharedStamp& stamp, bool orEqual) const noexcept;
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
