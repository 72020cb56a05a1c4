// Reading a JSON number as an integer of a given width: whole numbers only, within range.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace vostrelle::daemon {

// The value, or nothing when it is not a whole number that fits Int.
template <typename Int, typename Json>
std::optional<Int> integerIn(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto s = value.template get<std::int64_t>();
  if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(s);
}

}  // namespace vostrelle::daemon
