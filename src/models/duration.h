// The length of an event or an alert offset as whole seconds (negative lengths are allowed),
// with a short text in days, hours and minutes: "1d 1h 1m", "-1h -1m", "0m".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vostrelle::models {

struct Duration {
  std::int32_t seconds = 0;

  bool operator==(const Duration&) const = default;
  // Whole minutes only; every part carries the sign of the length, and zero parts are left
  // out except a lone "0m".
  std::string toString() const;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::Duration> {
  std::size_t operator()(const vostrelle::models::Duration& d) const noexcept {
    return static_cast<std::size_t>(d.seconds);
  }
};
