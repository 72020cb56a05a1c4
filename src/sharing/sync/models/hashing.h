// Hash combining for the value records, whose equality is by content.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace vostrelle::sharing::sync::models {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The hash of a record (its `hash()`), of a type with std::hash, or of an optional or vector of
// those. Declared before they are defined so that each overload sees the others.
template <typename T>
std::size_t hashOf(const T& value);
template <typename T>
std::size_t hashOf(const std::optional<T>& value);
template <typename T>
std::size_t hashOf(const std::vector<T>& values);

template <typename T>
std::size_t hashOf(const T& value) {
  if constexpr (requires { value.hash(); }) {
    return value.hash();
  } else {
    return std::hash<T>{}(value);
  }
}
template <typename T>
std::size_t hashOf(const std::optional<T>& value) {
  return value ? hashOf(*value) + 1 : 0;
}
template <typename T>
std::size_t hashOf(const std::vector<T>& values) {
  std::size_t seed = values.size();
  for (const T& v : values) hashCombine(seed, hashOf(v));
  return seed;
}

template <typename... T>
std::size_t hashAll(const T&... values) {
  std::size_t seed = 0;
  (hashCombine(seed, hashOf(values)), ...);
  return seed;
}

}  // namespace vostrelle::sharing::sync::models
