#include "sharing/sync/models/state_checkpoint.h"

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {
namespace {

constexpr std::string_view kRecord = "StateCheckpoint";

SharedField readFieldName(const Json& json, const JsonPlace& place) {
  try {
    return SharedField::fromJson(json);
  } catch (const ArgumentError& e) {
    place.failInside(e.what());
  }
}

std::vector<CheckpointField> readFields(const Json& json, const JsonPlace&) {
  return LenientCheckpointFieldsSerializer::read(json);
}

}  // namespace

std::size_t CheckpointLane::hash() const {
  return hashAll(count, head);
}

CheckpointLane CheckpointLane::fromJson(const Json& json) {
  JsonRecordReader reader(json, "CheckpointLane");
  auto count = reader.required("c", readInt32);
  auto head = reader.required("h", readText);
  reader.finish();
  return CheckpointLane{*count, std::move(*head)};
}

Json CheckpointLane::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("c", count);
  writer.put("h", head);
  return writer.take();
}

std::size_t CheckpointField::hash() const {
  return hashAll(field, stamp, value);
}

CheckpointField CheckpointField::fromJson(const Json& json) {
  JsonRecordReader reader(json, "CheckpointField");
  auto field = reader.required("n", readFieldName);
  auto stamp = reader.required("s", nested(&SharedStamp::fromJson));
  auto value = reader.nullable("v", nested(&SharedValue::fromJson));
  reader.finish();
  return CheckpointField{*field, std::move(*stamp), std::move(value)};
}

Json CheckpointField::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("n", field.toJson());
  writer.put("s", stamp.toJson());
  writer.putNullable("v", value, [&](const SharedValue& v) { return v.toJson(defaults); });
  return writer.take();
}

std::vector<CheckpointField> LenientCheckpointFieldsSerializer::read(const Json& json) {
  if (!json.is_array()) throw ArgumentError("CheckpointRecord: \"f\" element is not a JSON array");
  std::vector<CheckpointField> fields;
  for (const Json& element : json) {
    try {
      fields.push_back(CheckpointField::fromJson(element));
    } catch (const ArgumentError&) {
      // A field this device cannot read drops alone; the record's other fields still apply.
    }
  }
  return fields;
}

Json LenientCheckpointFieldsSerializer::write(const std::vector<CheckpointField>& fields,
                                              JsonDefaults defaults) {
  return recordsToJson(fields, defaults);
}

std::size_t CheckpointRecord::hash() const {
  return hashAll(id, fields, tombstone);
}

CheckpointRecord CheckpointRecord::fromJson(const Json& json) {
  JsonRecordReader reader(json, "CheckpointRecord");
  auto id = reader.required("id", readText);
  auto fields = reader.required("f", readFields);
  auto tombstone = reader.nullable("t", nested(&SharedStamp::fromJson));
  reader.finish();
  return CheckpointRecord{std::move(*id), std::move(*fields), std::move(tombstone)};
}

Json CheckpointRecord::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("id", id);
  writer.put("f", LenientCheckpointFieldsSerializer::write(fields, defaults));
  writer.putNullable("t", tombstone, [](const SharedStamp& s) { return s.toJson(); });
  return writer.take();
}

std::size_t StateCheckpoint::hash() const {
  return hashAll(lanes, records);
}

StateCheckpoint StateCheckpoint::fromJson(const Json& json) {
  JsonRecordReader reader(json, kRecord);
  auto lanes = reader.required("l", json::mapOf<Lanes>(nested(&CheckpointLane::fromJson)));
  auto records = reader.required("r", listOf(nested(&CheckpointRecord::fromJson)));
  reader.finish();
  return StateCheckpoint{std::move(*lanes), std::move(*records)};
}

StateCheckpoint StateCheckpoint::fromJsonText(std::string_view text) {
  return fromJson(parseJson(text, kRecord, JsonText::Tolerant));
}

Json StateCheckpoint::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  Json lanesJson = Json::object();
  for (const auto& [name, lane] : lanes) json::appendMember(lanesJson, name, lane.toJson(defaults));
  writer.put("l", std::move(lanesJson));
  writer.put("r", recordsToJson(records, defaults));
  return writer.take();
}

std::string StateCheckpoint::toJsonText(JsonDefaults defaults) const {
  return dumpJson(toJson(defaults), kRecord);
}

}  // namespace vostrelle::sharing::sync::models
