// The place of a calendar event, with its JSON form: keys are the field names in field order,
// and fields at their defaults are left out unless the writer is asked for every field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "models/enum_names.h"

namespace vostrelle::models {

using json::JsonDefaults;

enum class LocationLayer { HOUSE, STREET, VENUE, LOCALITY, OTHER };

template <>
struct EnumNames<LocationLayer> {
  static constexpr std::array<std::string_view, 5> names = {"HOUSE", "STREET", "VENUE", "LOCALITY", "OTHER"};
};

// The display label: "House", "Street", "Venue", "Locality", "Place".
std::string_view label(LocationLayer layer);

struct Location {
  std::string displayText{};
  std::optional<double> lat{};
  std::optional<double> lon{};
  LocationLayer layer = LocationLayer::OTHER;
  std::optional<std::int64_t> osmId{};
  std::optional<std::string> room{};
  std::optional<std::string> floor{};
  bool iWillBeHere = false;

  bool operator==(const Location&) const = default;
  std::string toString() const;

  // A coordinate that is not finite has no JSON form and is refused (ArgumentError) rather
  // than written as null and lost.
  json::Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  // Refuses (ArgumentError) a non-object, a missing "displayText", a "layer" that names no
  // entry and values of the wrong JSON kind.
  static Location fromJson(const json::Json& json);
  static Location fromJsonText(std::string_view text);
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::Location> {
  std::size_t operator()(const vostrelle::models::Location& l) const noexcept;
};
