// A calendar date and a time of day in a named zone, optionally with the time and zone as the
// user entered them and the UTC moment the anchor was first made from. Its JSON form has the
// field names as keys in field order; "date", "userTime" and "userTimeZone" are required and
// the four optional fields are left out while absent unless the writer is asked for every
// field.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "models/iso_dates.h"
#include "models/local_time.h"

namespace vostrelle::models {

using json::JsonDefaults;

struct DateTimeAnchor {
  Date date{};
  LocalTime userTime{};
  std::string userTimeZone{};  // a zone id
  std::optional<LocalTime> inputTime{};
  std::optional<std::string> inputTimeZone{};
  std::optional<std::string> inputTimeZoneSaid{};  // the zone as the user named it
  std::optional<Instant> originalUTC{};

  // The date and time in the zone the machine is set to at this moment, as the system
  // configures it (not from the environment); the optional fields absent.
  static DateTimeAnchor floating(const Date& date, const LocalTime& time);

  bool operator==(const DateTimeAnchor&) const = default;
  std::string toString() const;
  std::size_t hash() const;

  json::Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  // Refuses (ArgumentError) a non-object, a missing required field, and values of the wrong
  // kind or outside their ranges.
  static DateTimeAnchor fromJson(const json::Json& json);
  static DateTimeAnchor fromJsonText(std::string_view text);
};

// The id of the system's current time zone ("Europe/Berlin"), as /etc/localtime names it;
// "UTC" on a machine that has no zone configured, as the C library then assumes.
std::string systemTimeZoneId();

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::DateTimeAnchor> {
  std::size_t operator()(const vostrelle::models::DateTimeAnchor& a) const { return a.hash(); }
};
