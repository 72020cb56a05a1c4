// Helpers for the text forms of value records ("Name(field=value, ...)", "null" for an
// absent value) and a hash that agrees with them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace vostrelle::diagnostics {

inline std::string textOf(const std::string& value) {
  return value;
}
inline std::string textOf(bool value) {
  return value ? "true" : "false";
}
template <typename Int>
requires std::is_integral_v<Int> std::string textOf(Int value) {
  return std::to_string(value);
}
template <typename T>
std::string textOf(const std::optional<T>& value) {
  return value ? textOf(*value) : "null";
}

// Equal records have equal text forms, so hashing the text agrees with equality.
template <typename T>
struct TextFormHash {
  std::size_t operator()(const T& value) const { return std::hash<std::string>{}(value.toString()); }
};

}  // namespace vostrelle::diagnostics
