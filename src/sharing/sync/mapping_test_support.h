// Test helper: shared records built from a list of field values, and the value kinds they hold.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sharing/sync/shared_record.h"

namespace vostrelle::sharing::sync::testing {

inline SharedValue text(std::string v) {
  return SharedValue(SharedValue::Text{std::move(v)});
}
inline SharedValue number(std::int32_t v) {
  return SharedValue(SharedValue::Number{v});
}
inline SharedValue flag(bool v) {
  return SharedValue(SharedValue::Flag{v});
}
inline SharedValue date(std::string v) {
  return SharedValue(SharedValue::Date{std::move(v)});
}
inline SharedValue time(std::string v) {
  return SharedValue(SharedValue::Time{std::move(v)});
}

using Fields = std::vector<std::pair<SharedField, std::optional<SharedValue>>>;

// A live record whose fields were all written by one op.
inline SharedRecord record(std::string id, const Fields& values) {
  RecordFields fields;
  for (const auto& [field, value] : values) fields.put(field, StampedValue{value, SharedStamp{1, "a"}});
  return SharedRecord(std::move(id), std::move(fields), std::nullopt);
}

// A state holding one op per record, in order.
inline SyncOp writeOp(std::string id, const Fields& values, std::int64_t counter = 1) {
  FieldChanges changes;
  for (const auto& [field, value] : values) changes.put(field, value);
  return SyncOp{std::move(id), SharedStamp{counter, "a"}, std::move(changes), false};
}

}  // namespace vostrelle::sharing::sync::testing
