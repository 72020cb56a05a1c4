#include "models/date_time_anchor.h"

#include <date/tz.h>

#include <filesystem>

#include "base/errors.h"
#include "models/json_fields.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

constexpr std::string_view record = "DateTimeAnchor";

std::string same(const std::string& s) {
  return s;
}
std::string timeText(const LocalTime& t) {
  return t.toString();
}

LocalTime readTime(const json::Json& value, std::string_view key) {
  auto time = LocalTime::parse(json::readString(value, record, key));
  if (!time) throw ArgumentError("DateTimeAnchor." + std::string(key) + " must be an ISO-8601 time of day");
  return *time;
}

template <class T, class ToJson>
void put(json::Json& out, std::string_view key, const std::optional<T>& value, bool all, ToJson toJson) {
  if (value) {
    out[std::string(key)] = json::text(toJson(*value), record, key);
  } else if (all) {
    out[std::string(key)] = nullptr;
  }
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

nlohmann::ordered_json DateTimeAnchor::toJson(JsonDefaults defaults) const {
  bool all = defaults == JsonDefaults::Write;
  json::Json out = json::Json::object();
  out["date"] = isoDateText(date);
  out["userTime"] = userTime.toString();
  out["userTimeZone"] = json::text(userTimeZone, record, "userTimeZone");
  put(out, "inputTime", inputTime, all, timeText);
  put(out, "inputTimeZone", inputTimeZone, all, same);
  put(out, "inputTimeZoneSaid", inputTimeZoneSaid, all, same);
  put(out, "originalUTC", originalUTC, all, [](const Instant& i) { return i.toString(); });
  return out;
}

DateTimeAnchor DateTimeAnchor::fromJson(const nlohmann::ordered_json& in) {
  auto required = [&in](std::string_view key) -> const json::Json& {
    const json::Json* v = json::find(in, record, key);
    if (!v) json::missing(record, key);
    return *v;
  };
  auto date = parseIsoDate(json::readString(required("date"), record, "date"));
  if (!date) throw ArgumentError("DateTimeAnchor.date must be an ISO-8601 calendar date");
  DateTimeAnchor a{*date,
                   readTime(required("userTime"), "userTime"),
                   json::readString(required("userTimeZone"), record, "userTimeZone"),
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt};
  if (auto* v = json::find(in, record, "inputTime")) a.inputTime = readTime(*v, "inputTime");
  if (auto* v = json::find(in, record, "inputTimeZone"))
    a.inputTimeZone = json::readString(*v, record, "inputTimeZone");
  if (auto* v = json::find(in, record, "inputTimeZoneSaid")) {
    a.inputTimeZoneSaid = json::readString(*v, record, "inputTimeZoneSaid");
  }
  if (auto* v = json::find(in, record, "originalUTC")) {
    a.originalUTC = Instant::parse(json::readString(*v, record, "originalUTC"));
    if (!a.originalUTC) throw ArgumentError("DateTimeAnchor.originalUTC must be an ISO-8601 instant");
  }
  return a;
}

DateTimeAnchor DateTimeAnchor::fromJsonText(std::string_view text) {
  return fromJson(json::parse(text, record));
}

}  // namespace vostrelle::models
