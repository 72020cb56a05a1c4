#include "models/location.h"

#include <cmath>

#include "base/errors.h"
#include "models/json_fields.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

constexpr std::string_view record = "Location";

nlohmann::ordered_json finite(std::optional<double> value, std::string_view key) {
  if (!value) return nullptr;
  if (!std::isfinite(*value)) throw ArgumentError("Location." + std::string(key) + " must be finite");
  return *value;
}

}  // namespace

std::string_view label(LocationLayer layer) {
  static constexpr std::array<std::string_view, 5> labels = {"House", "Street", "Venue", "Locality", "Place"};
  enumName(layer);  // refuses a value that is no entry
  return labels[static_cast<std::size_t>(layer)];
}

std::string Location::toString() const {
  auto text = [](const std::string& s) { return s; };
  return "Location(displayText=" + displayText + ", lat=" + optionalText(lat, doubleText) +
         ", lon=" + optionalText(lon, doubleText) + ", layer=" + std::string(enumName(layer)) +
         ", osmId=" + optionalText(osmId, [](std::int64_t v) { return std::to_string(v); }) +
         ", room=" + optionalText(room, text) + ", floor=" + optionalText(floor, text) +
         ", iWillBeHere=" + boolText(iWillBeHere) + ")";
}

nlohmann::ordered_json Location::toJson(JsonDefaults defaults) const {
  bool all = defaults == JsonDefaults::Write;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayText"] = json::text(displayText, record, "displayText");
  if (lat || all) out["lat"] = finite(lat, "lat");
  if (lon || all) out["lon"] = finite(lon, "lon");
  if (layer != LocationLayer::OTHER || all) out["layer"] = enumName(layer);
  if (osmId || all) out["osmId"] = osmId ? nlohmann::ordered_json(*osmId) : nlohmann::ordered_json(nullptr);
  if (room || all) out["room"] = room ? json::text(*room, record, "room") : nullptr;
  if (floor || all) out["floor"] = floor ? json::text(*floor, record, "floor") : nullptr;
  if (iWillBeHere || all) out["iWillBeHere"] = iWillBeHere;
  return out;
}

Location Location::fromJson(const nlohmann::ordered_json& in) {
  Location l;
  if (auto* v = json::find(in, record, "displayText")) {
    l.displayText = json::readString(*v, record, "displayText");
  } else {
    json::missing(record, "displayText");
  }
  if (auto* v = json::find(in, record, "lat")) l.lat = json::readDouble(*v, record, "lat");
  if (auto* v = json::find(in, record, "lon")) l.lon = json::readDouble(*v, record, "lon");
  if (auto* v = json::find(in, record, "layer")) {
    auto name = json::readString(*v, record, "layer");
    auto layer = enumFromName<LocationLayer>(name);
    if (!layer) throw ArgumentError("Location.layer must be one of HOUSE, STREET, VENUE, LOCALITY, OTHER");
    l.layer = *layer;
  }
  if (auto* v = json::find(in, record, "osmId")) l.osmId = json::readInt64(*v, record, "osmId");
  if (auto* v = json::find(in, record, "room")) l.room = json::readString(*v, record, "room");
  if (auto* v = json::find(in, record, "floor")) l.floor = json::readString(*v, record, "floor");
  if (auto* v = json::find(in, record, "iWillBeHere"))
    l.iWillBeHere = json::readBool(*v, record, "iWillBeHere");
  return l;
}

Location Location::fromJsonText(std::string_view text) {
  return fromJson(json::parse(text, record));
}

}  // namespace vostrelle::models

std::size_t std::hash<vostrelle::models::Location>::operator()(
    const vostrelle::models::Location& l) const noexcept {
  return vostrelle::models::hashAll(l.displayText, l.lat, l.lon, static_cast<std::size_t>(l.layer), l.osmId,
                                    l.room, l.floor, l.iWillBeHere);
}
