// Small readers shared by the mappings: a field's value when it is of the expected kind, and
// the lists that other devices write as one text with a separator ("a;b;c").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/white_space.h"
#include "sharing/sync/shared_record.h"

namespace vostrelle::sharing::sync {

// The field's value when it holds the variant V; null when it holds none or another variant.
template <typename V>
const V* valueOf(const SharedRecord& record, SharedField field) {
  const auto& value = record.get(field);
  return value ? value->as<V>() : nullptr;
}

inline const std::string* textOf(const SharedRecord& record, SharedField field) {
  const auto* text = valueOf<SharedValue::Text>(record, field);
  return text ? &text->value : nullptr;
}

// The text a change sets the field to; null when the change leaves the field, clears it or sets
// another kind of value.
inline const std::string* textOf(const FieldChanges& changes, SharedField field) {
  const auto* value = changes.find(field);
  const auto* text = value && *value ? (*value)->as<SharedValue::Text>() : nullptr;
  return text ? &text->value : nullptr;
}

inline std::optional<std::string> optionalTextOf(const SharedRecord& record, SharedField field) {
  const std::string* text = textOf(record, field);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The pieces between separators that are not blank, untrimmed, in order.
inline std::vector<std::string_view> nonBlankPieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(separator);
    std::string_view piece = text.substr(0, at);
    if (!isBlank(piece)) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace vostrelle::sharing::sync
