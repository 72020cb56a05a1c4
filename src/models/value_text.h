// Small helpers shared by the text forms and hashes of the calendar records: a hash combiner,
// locale-independent number texts, and "null" for absent values.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/insertion_ordered.h"

namespace vostrelle::models {

// Order-sensitive combination, done in unsigned arithmetic so that it wraps without harm.
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed = seed * 31u + value;
}

template <class T>
std::size_t hashOf(const T& value) {
  return std::hash<T>{}(value);
}

// An absent value counts as 0.
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
  return value ? std::hash<T>{}(*value) : 0u;
}

template <class T>
std::size_t hashOf(const std::vector<T>& list) {
  std::size_t seed = 1;
  for (const T& e : list) hashCombine(seed, std::hash<T>{}(e));
  return seed;
}

template <class T>
std::size_t hashOf(const InsertionOrderedSet<T>& set) {
  return set.hash();
}

template <class K, class V>
std::size_t hashOf(const InsertionOrderedMap<K, V>& map) {
  return map.hash();
}

// The fields' hashes combined in order.
template <class... Ts>
std::size_t hashAll(const Ts&... values) {
  std::size_t seed = 0;
  (hashCombine(seed, hashOf(values)), ...);
  return seed;
}

// Shortest text that reads back as the same double; never depends on the locale.
inline std::string doubleText(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

inline std::string boolText(bool value) {
  return value ? "true" : "false";
}

// "[a, b]" with each element's text.
template <class Range, class Text>
std::string listText(const Range& range, Text text) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += ", ";
    first = false;
    out += text(e);
  }
  return out + "]";
}

template <class T, class Text>
std::string optionalText(const std::optional<T>& value, Text text) {
  return value ? text(*value) : std::string("null");
}

}  // namespace vostrelle::models
