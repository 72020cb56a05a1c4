// Enumerations of the calendar model are named in text by their entries' exact names, and
// ordinals follow declaration order. Each enumeration specialises EnumNames with its table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vostrelle::models {

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names;

template <class E>
constexpr std::size_t enumCount() {
  return EnumNames<E>::names.size();
}

// The entry's exact name. A value that is no entry (cast from a stray integer) is refused
// rather than read out of bounds.
template <class E>
std::string_view enumName(E entry) {
  auto index = static_cast<std::size_t>(entry);
  if (index >= enumCount<E>())
    throw ArgumentError("No enumeration entry with ordinal " + std::to_string(index));
  return EnumNames<E>::names[index];
}

// The entry with exactly this name (case matters), or none.
template <class E>
std::optional<E> enumFromName(std::string_view name) {
  for (std::size_t i = 0; i < enumCount<E>(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
std::string enumText(const E& entry) {
  return std::string(enumName(entry));
}

}  // namespace vostrelle::models
