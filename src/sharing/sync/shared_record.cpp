#include "sharing/sync/shared_record.h"

#include <algorithm>
#include <new>
#include <type_traits>

namespace vostrelle::sharing::sync {

namespace {

static_assert(alignof(StampedValue) >= alignof(SharedField::Entry));
// Moving the values into a larger block cannot fail half way.
static_assert(std::is_nothrow_move_constructible_v<StampedValue>);

// A block of room for `capacity` values followed by as many fields.
StampedValue* allocateFields(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  return static_cast<StampedValue*>(
      ::operator new(capacity*(sizeof(StampedValue) + sizeof(SharedField::Entry))));
}

}  // namespace

RecordFields::RecordFields(const RecordFields& other) {
  if (other.size_ == 0) return;
  values_ = allocateFields(other.size_);
  capacity_ = other.size_;
  try {
    for (; size_ < other.size_; ++size_) {
      new (values_ + size_) StampedValue(other.values_[size_]);
      fields()[size_] = other.fieldAt(size_);
    }
  } catch (...) {
    this->~RecordFields();
    throw;
  }
}

RecordFields::~RecordFields() {
  for (std::size_t i = 0; i < size_; ++i) values_[i].~StampedValue();
  ::operator delete(values_);
}

void RecordFields::moveTo(std::size_t capacity) {
  StampedValue* values = allocateFields(capacity);
  auto* fields = reinterpret_cast<SharedField::Entry*>(values + capacity);
  for (std::size_t i = 0; i < size_; ++i) {
    new (values + i) StampedValue(std::move(values_[i]));
    fields[i] = fieldAt(i);
    values_[i].~StampedValue();
  }
  ::operator delete(values_);
  values_ = values;
  capacity_ = capacity;
}

void RecordFields::reserve(std::size_t count) {
  if (count > capacity_) moveTo(count);
}

const StampedValue* RecordFields::find(SharedField field) const noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fieldAt(i) == field) return &values_[i];
  }
  return nullptr;
}

void RecordFields::put(SharedField field, StampedValue value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fieldAt(i) == field) {
      values_[i] = std::move(value);
      return;
    }
  }
  if (size_ == capacity_) moveTo(capacity_ == 0 ? 4 : 2 * capacity_);
  new (values_ + size_) StampedValue(std::move(value));
  fields()[size_] = field;
  ++size_;
}

bool operator==(const RecordFields& a, const RecordFields& b) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const RecordFields::Entry& e) {
           const StampedValue* other = b.find(e.first);
           return other != nullptr && *other == e.second;
         });
}

SharedRecord::SharedRecord(std::string id, RecordFields fields, std::optional<SharedStamp> deletedAt)
    : id_(std::move(id)), fields_(std::move(fields)), deletedAt_(std::move(deletedAt)) {
  deleted_ = deletedAt_.has_value() && std::none_of(fields_.begin(), fields_.end(), [this](const auto& e) {
               return e.second.stamp > *deletedAt_;
             });
}

bool SharedRecord::deletionCounts(const SharedStamp& stamp, bool orEqual) const noexcept {
  auto above = [&](const SharedStamp& held) { return stamp < held || (orEqual && held == stamp); };
  if (deletedAt_ && above(*deletedAt_)) return false;
  return std::none_of(fields_.begin(), fields_.end(), [&](const auto& e) { return above(e.second.stamp); });
}

const std::optional<SharedValue>& SharedRecord::get(SharedField field) const noexcept {
  static const std::optional<SharedValue> none;
  const StampedValue* held = fields_.find(field);
  return held == nullptr ? none : held->value;
}

std::optional<std::int32_t> SharedRecord::number(SharedField field) const noexcept {
  const auto& value = get(field);
  if (!value) return std::nullopt;
  const auto* n = value->as<SharedValue::Number>();
  return n == nullptr ? std::nullopt : std::optional<std::int32_t>(n->value);
}

SharedRelation SharedRecord::relation() const noexcept {
  const auto& value = get(SharedField::RELATION);
  if (!value) return SharedRelation::BASE;
  const auto* text = value->as<SharedValue::Text>();
  if (text == nullptr) return SharedRelation::BASE;
  return SharedRelation::fromName(text->value).value_or(SharedRelation::BASE);
}

std::optional<std::int64_t> SharedRecord::greatestCounter() const noexcept {
  std::optional<std::int64_t> greatest;
  if (deletedAt_) greatest = deletedAt_->counter;
  for (const auto& [field, value] : fields_) {
    if (!greatest || value.stamp.counter > *greatest) greatest = value.stamp.counter;
  }
  return greatest;
}

}  // namespace vostrelle::sharing::sync
