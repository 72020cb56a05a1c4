#include "sharing/sync/models/shared_tag.h"

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {
namespace {

using ExternalCalendars = SharedTagDefaults::ExternalCalendars;

// A calendar's value may be null.
std::optional<std::string> readCalendar(const Json& json, const JsonPlace& place) {
  if (json.is_null()) return std::nullopt;
  return readText(json, place);
}

ExternalCalendars readExternalCalendars(const Json& json, const JsonPlace& place) {
  return json::readMap<ExternalCalendars>(json, place, readCalendar);
}

Json externalCalendarsToJson(const ExternalCalendars& calendars) {
  Json out = Json::object();
  for (const auto& [key, value] : calendars)
    json::appendMember(out, key, value ? Json(*value) : Json(nullptr));
  return out;
}

}  // namespace

std::size_t SharedTag::hash() const {
  return hashAll(id, name, lightColourHex, darkColourHex);
}

SharedTag SharedTag::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedTag");
  auto id = reader.required("id", readText);
  auto name = reader.required("name", readText);
  auto light = reader.required("lightColourHex", readText);
  auto dark = reader.required("darkColourHex", readText);
  reader.finish();
  return SharedTag{std::move(*id), std::move(*name), std::move(*light), std::move(*dark)};
}

Json SharedTag::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("id", id);
  writer.put("name", name);
  writer.put("lightColourHex", lightColourHex);
  writer.put("darkColourHex", darkColourHex);
  return writer.take();
}

std::size_t SharedTagLink::hash() const {
  return hashAll(id, url, kind, title);
}

SharedTagLink SharedTagLink::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedTagLink");
  auto id = reader.required("id", readText);
  auto url = reader.required("url", readText);
  auto kind = reader.orDefault("kind", readText, std::string("OTHER"));
  auto title = reader.orDefault("title", readText, std::string());
  reader.finish();
  return SharedTagLink{std::move(*id), std::move(*url), std::move(kind), std::move(title)};
}

Json SharedTagLink::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("id", id);
  writer.put("url", url);
  writer.put("kind", kind, "OTHER");
  writer.put("title", title, "");
  return writer.take();
}

std::size_t SharedTagDefaults::hash() const {
  return hashAll(isAllDay, startTime, durationMinutes, dslRule, alerts, visibility, disabledOverallAlerts,
                 location, excludedMembers, notePaths, links, externalCalendars);
}

SharedTagDefaults SharedTagDefaults::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedTagDefaults");
  SharedTagDefaults d;
  d.isAllDay = reader.nullable("allDay", readBool);
  d.startTime = reader.nullable("start", readText);
  d.durationMinutes = reader.nullable("minutes", readInt32);
  d.dslRule = reader.nullable("rule", readText);
  d.alerts = reader.orDefault("alerts", listOf(nested(&SharedAlert::fromJson)), std::vector<SharedAlert>{});
  d.visibility = reader.nullable("views", readTexts);
  d.disabledOverallAlerts = reader.orDefault("offOverall", readTexts, std::vector<std::string>{});
  d.location = reader.nullable("location", nested(&SharedLocation::fromJson));
  d.excludedMembers = reader.orDefault("excludedMembers", readTexts, std::vector<std::string>{});
  d.notePaths = reader.orDefault("notePaths", readTexts, std::vector<std::string>{});
  d.links = reader.orDefault("links", listOf(nested(&SharedTagLink::fromJson)), std::vector<SharedTagLink>{});
  d.externalCalendars = reader.orDefault("externalCalendars", readExternalCalendars, ExternalCalendars{});
  reader.finish();
  return d;
}

Json SharedTagDefaults::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.putNullable("allDay", isAllDay);
  writer.putNullable("start", startTime);
  writer.putNullable("minutes", durationMinutes);
  writer.putNullable("rule", dslRule);
  writer.putRecords("alerts", alerts);
  writer.putNullable("views", visibility);
  writer.put("offOverall", disabledOverallAlerts, std::vector<std::string>{});
  writer.putNullable("location", location, [&](const SharedLocation& l) { return l.toJson(defaults); });
  writer.put("excludedMembers", excludedMembers, std::vector<std::string>{});
  writer.put("notePaths", notePaths, std::vector<std::string>{});
  writer.putRecords("links", links);
  if (defaults == JsonDefaults::Write || !externalCalendars.empty()) {
    writer.put("externalCalendars", externalCalendarsToJson(externalCalendars));
  }
  return writer.take();
}

}  // namespace vostrelle::sharing::sync::models
