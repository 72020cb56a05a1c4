// A time of day together with a day offset: how many whole days after the day it is counted
// from the time lies. The zone is absent in every value this system builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/local_time.h"

namespace vostrelle::models {

struct TimeWithDays {
  LocalTime time{};
  std::int32_t daysOffset = 0;
  std::optional<std::string> zone{};  // a zone id

  bool operator==(const TimeWithDays&) const = default;
  // "TimeWithDays(time=08:00, daysOffset=0, zone=null)"
  std::string toString() const;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::TimeWithDays> {
  std::size_t operator()(const vostrelle::models::TimeWithDays& t) const noexcept {
    std::size_t h = std::hash<vostrelle::models::LocalTime>{}(t.time);
    h = h * 31u + static_cast<std::size_t>(t.daysOffset);
    return h * 31u + (t.zone ? std::hash<std::string>{}(*t.zone) : 0u);
  }
};
