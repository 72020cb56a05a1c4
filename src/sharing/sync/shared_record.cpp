#include "sharing/sync/shared_record.h"

#include <algorithm>

namespace vostrelle::sharing::sync {

const StampedValue* RecordFields::find(SharedField field) const noexcept {
  for (const Entry& e : entries_) {
    if (e.first == field) return &e.second;
  }
  return nullptr;
}

void RecordFields::put(SharedField field, StampedValue value) {
  for (Entry& e : entries_) {
    if (e.first == field) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(field, std::move(value));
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
