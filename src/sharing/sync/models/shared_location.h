// `SharedLocation`: the place of an event series or of a tag's defaults, as it travels inside
// shared values. An immutable value; safe to share between threads.
#pragma once

#include <optional>
#include <string>

#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync::models {

struct SharedLocation {
  std::string displayText;           // "displayText", required
  std::optional<double> latitude;    // "latitude"
  std::optional<double> longitude;   // "longitude"
  std::optional<std::string> room;   // "room"
  std::optional<std::string> floor;  // "floor"

  friend bool operator==(const SharedLocation&, const SharedLocation&) = default;
  std::size_t hash() const;

  static SharedLocation fromJson(const Json& json);
  // JSON has no form for NaN or the infinities; rather than let them turn into null, writing one
  // fails with ArgumentError.
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

}  // namespace vostrelle::sharing::sync::models
