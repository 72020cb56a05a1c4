#include "sharing/sync/models/shared_record_change.h"

#include "base/json/json_text.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {
namespace {

constexpr std::string_view kRecord = "SharedRecordChange";

FieldChanges readChanges(const Json& json, const JsonPlace&) {
  return LenientFieldMapSerializer::read(json);
}

}  // namespace

FieldChanges LenientFieldMapSerializer::read(const Json& json) {
  if (!json.is_object()) throw ArgumentError("SharedRecordChange: \"changes\" element is not a JSON object");
  FieldChanges changes;
  for (auto it = json.begin(); it != json.end(); ++it) {
    auto field = SharedField::fromName(it.key());
    if (!field) continue;
    if (it.value().is_null()) {
      changes.put(*field, std::nullopt);
      continue;
    }
    try {
      changes.put(*field, SharedValue::fromJson(it.value()));
    } catch (const ArgumentError&) {
      // A value this device cannot read drops that one field, not the operation.
    }
  }
  return changes;
}

Json LenientFieldMapSerializer::write(const FieldChanges& changes, JsonDefaults defaults) {
  Json out = Json::object();
  for (const auto& [field, value] : changes) {
    json::appendMember(out, std::string(field.name()), value ? value->toJson(defaults) : Json(nullptr));
  }
  return out;
}

std::size_t SharedRecordChange::hash() const {
  return hashAll(recordId, stamp, changes, deleted);
}

SharedRecordChange SharedRecordChange::fromJson(const Json& json) {
  JsonRecordReader reader(json, kRecord);
  auto recordId = reader.required("recordId", readText);
  auto stamp = reader.required("stamp", nested(&SharedStamp::fromJson));
  auto changes = reader.orDefault("changes", readChanges, FieldChanges{});
  auto deleted = reader.orDefault("deleted", readBool, false);
  reader.finish();
  return SharedRecordChange{std::move(*recordId), std::move(*stamp), std::move(changes), deleted};
}

SharedRecordChange SharedRecordChange::fromJsonText(std::string_view text) {
  return fromJson(parseJson(text, kRecord, JsonText::Tolerant));
}

Json SharedRecordChange::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("recordId", recordId);
  writer.put("stamp", stamp.toJson());
  if (defaults == JsonDefaults::Write || !changes.empty()) {
    writer.put("changes", LenientFieldMapSerializer::write(changes, defaults));
  }
  writer.put("deleted", deleted, false);
  return writer.take();
}

std::string SharedRecordChange::toJsonText(JsonDefaults defaults) const {
  std::string out;
  appendJsonText(out, recordId, stamp, changes, deleted, defaults);
  return out;
}

void SharedRecordChange::appendJsonText(std::string& out, std::string_view recordId, const SharedStamp& stamp,
                                        const FieldChanges& changes, bool deleted, JsonDefaults defaults) {
  // The members and their order are those of `toJson`.
  out += "{\"recordId\":";
  json::appendJsonString(out, recordId, kRecord);
  out += ",\"stamp\":";
  stamp.appendJsonText(out, kRecord);
  if (defaults == JsonDefaults::Write || !changes.empty()) {
    out += ",\"changes\":{";
    bool first = true;
    for (const auto& [field, value] : changes) {
      if (!first) out += ',';
      first = false;
      json::appendJsonString(out, field.name(), kRecord);
      out += ':';
      if (value) {
        value->appendJsonText(out, defaults, kRecord);
      } else {
        out += "null";
      }
    }
    out += '}';
  }
  if (defaults == JsonDefaults::Write || deleted) out += deleted ? ",\"deleted\":true" : ",\"deleted\":false";
  out += '}';
}

}  // namespace vostrelle::sharing::sync::models
