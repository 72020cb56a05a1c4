#include "sharing/sync/models/shared_location.h"

#include <cmath>

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {
namespace {

Json finite(double value, std::string_view key) {
  if (!std::isfinite(value)) JsonPlace{"SharedLocation", key, std::nullopt}.fail("must be a finite number");
  return Json(value);
}

}  // namespace

std::size_t SharedLocation::hash() const {
  // Equality takes 0.0 and -0.0 as equal, so the hash must too.
  auto coordinate = [](const std::optional<double>& v) -> std::optional<double> {
    return v && *v == 0.0 ? std::optional<double>(0.0) : v;
  };
  return hashAll(displayText, coordinate(latitude), coordinate(longitude), room, floor);
}

SharedLocation SharedLocation::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedLocation");
  auto displayText = reader.required("displayText", readText);
  SharedLocation location;
  location.latitude = reader.nullable("latitude", readDouble);
  location.longitude = reader.nullable("longitude", readDouble);
  location.room = reader.nullable("room", readText);
  location.floor = reader.nullable("floor", readText);
  reader.finish();
  location.displayText = std::move(*displayText);
  return location;
}

Json SharedLocation::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("displayText", displayText);
  writer.putNullable("latitude", latitude, [](double v) { return finite(v, "latitude"); });
  writer.putNullable("longitude", longitude, [](double v) { return finite(v, "longitude"); });
  writer.putNullable("room", room);
  writer.putNullable("floor", floor);
  return writer.take();
}

}  // namespace vostrelle::sharing::sync::models
