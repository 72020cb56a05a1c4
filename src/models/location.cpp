#include "models/location.h"

#include <cmath>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

using json::Json;
using json::JsonPlace;

constexpr std::string_view record = "Location";

JsonPlace at(std::string_view key) {
  return JsonPlace{record, key, std::nullopt};
}

// A coordinate that is not finite has no JSON form; it is refused rather than written as null.
Json finite(double value, std::string_view key) {
  if (!std::isfinite(value)) at(key).fail("must be finite");
  return value;
}

LocationLayer readLayer(const Json& value, const JsonPlace& place) {
  auto layer = enumFromName<LocationLayer>(json::readText(value, place));
  if (!layer) place.fail("must be one of HOUSE, STREET, VENUE, LOCALITY, OTHER");
  return *layer;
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

Json Location::toJson(JsonDefaults defaults) const {
  json::JsonRecordWriter writer(defaults);
  const auto text = [](std::string_view key) {
    return [key](const std::string& value) { return json::textValue(value, at(key)); };
  };
  writer.put("displayText", text("displayText")(displayText));
  writer.putNullable("lat", lat, [](double v) { return finite(v, "lat"); });
  writer.putNullable("lon", lon, [](double v) { return finite(v, "lon"); });
  if (layer != LocationLayer::OTHER || defaults == JsonDefaults::Write) writer.put("layer", enumName(layer));
  writer.putNullable("osmId", osmId);
  writer.putNullable("room", room, text("room"));
  writer.putNullable("floor", floor, text("floor"));
  writer.put("iWillBeHere", iWillBeHere, false);
  return writer.take();
}

// Optional fields take null as absent; a null for a field with a plain default is of the wrong
// kind.
Location Location::fromJson(const Json& in) {
  json::JsonRecordReader reader(in, record);
  auto displayText = reader.required("displayText", json::readText);
  Location l;
  l.lat = reader.nullable("lat", json::readDouble);
  l.lon = reader.nullable("lon", json::readDouble);
  l.layer = reader.orDefault("layer", readLayer, LocationLayer::OTHER);
  l.osmId = reader.nullable("osmId", json::readInt64);
  l.room = reader.nullable("room", json::readText);
  l.floor = reader.nullable("floor", json::readText);
  l.iWillBeHere = reader.orDefault("iWillBeHere", json::readBool, false);
  reader.finish();
  l.displayText = std::move(*displayText);
  return l;
}

Location Location::fromJsonText(std::string_view text) {
  return fromJson(json::parseJson(text, record));
}

}  // namespace vostrelle::models

std::size_t std::hash<vostrelle::models::Location>::operator()(
    const vostrelle::models::Location& l) const noexcept {
  return vostrelle::models::hashAll(l.displayText, l.lat, l.lon, static_cast<std::size_t>(l.layer), l.osmId,
                                    l.room, l.floor, l.iWillBeHere);
}
