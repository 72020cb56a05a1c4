#include "models/date_time_anchor.h"

#include <date/tz.h>

#include <filesystem>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

using json::Json;
using json::JsonPlace;

constexpr std::string_view record = "DateTimeAnchor";

std::string same(const std::string& s) {
  return s;
}
std::string timeText(const LocalTime& t) {
  return t.toString();
}

JsonPlace at(std::string_view key) {
  return JsonPlace{record, key, std::nullopt};
}

Json text(const std::string& value, std::string_view key) {
  return json::textValue(value, at(key));
}

Date readDate(const Json& value, const JsonPlace& place) {
  auto date = parseIsoDate(json::readText(value, place));
  if (!date) place.fail("must be an ISO-8601 calendar date");
  return *date;
}

LocalTime readTime(const Json& value, const JsonPlace& place) {
  auto time = LocalTime::parse(json::readText(value, place));
  if (!time) place.fail("must be an ISO-8601 time of day");
  return *time;
}

Instant readInstant(const Json& value, const JsonPlace& place) {
  auto instant = Instant::parse(json::readText(value, place));
  if (!instant) place.fail("must be an ISO-8601 instant");
  return *instant;
}

}  // namespace

std::string systemTimeZoneId() {
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::runtime_error&) {
    // The zone database may not know a zone newer than itself; the link still names it.
    std::error_code error;
    std::string target = std::filesystem::read_symlink("/etc/localtime", error).string();
    if (auto at = target.find("zoneinfo/"); !error && at != std::string::npos) return target.substr(at + 9);
    return "UTC";
  }
}

DateTimeAnchor DateTimeAnchor::floating(const Date& date, const LocalTime& time) {
  return DateTimeAnchor{date,         time,         systemTimeZoneId(), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt};
}

std::string DateTimeAnchor::toString() const {
  return "DateTimeAnchor(date=" + isoDateText(date) + ", userTime=" + userTime.toString() +
         ", userTimeZone=" + userTimeZone + ", inputTime=" + optionalText(inputTime, timeText) +
         ", inputTimeZone=" + optionalText(inputTimeZone, same) +
         ", inputTimeZoneSaid=" + optionalText(inputTimeZoneSaid, same) +
         ", originalUTC=" + optionalText(originalUTC, [](const Instant& i) { return i.toString(); }) + ")";
}

std::size_t DateTimeAnchor::hash() const {
  return hashAll(hashDate(date), userTime, userTimeZone, inputTime, inputTimeZone, inputTimeZoneSaid,
                 originalUTC);
}

Json DateTimeAnchor::toJson(JsonDefaults defaults) const {
  json::JsonRecordWriter writer(defaults);
  writer.put("date", isoDateText(date));
  writer.put("userTime", userTime.toString());
  writer.put("userTimeZone", text(userTimeZone, "userTimeZone"));
  writer.putNullable("inputTime", inputTime, [](const LocalTime& t) { return Json(t.toString()); });
  writer.putNullable("inputTimeZone", inputTimeZone,
                     [](const std::string& t) { return text(t, "inputTimeZone"); });
  writer.putNullable("inputTimeZoneSaid", inputTimeZoneSaid,
                     [](const std::string& t) { return text(t, "inputTimeZoneSaid"); });
  writer.putNullable("originalUTC", originalUTC, [](const Instant& i) { return Json(i.toString()); });
  return writer.take();
}

DateTimeAnchor DateTimeAnchor::fromJson(const Json& in) {
  json::JsonRecordReader reader(in, record);
  auto date = reader.required("date", readDate);
  auto userTime = reader.required("userTime", readTime);
  auto userTimeZone = reader.required("userTimeZone", json::readText);
  auto inputTime = reader.nullable("inputTime", readTime);
  auto inputTimeZone = reader.nullable("inputTimeZone", json::readText);
  auto inputTimeZoneSaid = reader.nullable("inputTimeZoneSaid", json::readText);
  auto originalUTC = reader.nullable("originalUTC", readInstant);
  reader.finish();
  return DateTimeAnchor{*date,
                        *userTime,
                        std::move(*userTimeZone),
                        inputTime,
                        std::move(inputTimeZone),
                        std::move(inputTimeZoneSaid),
                        originalUTC};
}

DateTimeAnchor DateTimeAnchor::fromJsonText(std::string_view text) {
  return fromJson(json::parseJson(text, record));
}

}  // namespace vostrelle::models
