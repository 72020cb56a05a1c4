#include "sharing/sync/models/shared_alert.h"

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

std::size_t SharedAlert::hash() const {
  return hashAll(id, type, title, time, daysOffset, triggerType, offsetMinutes, displayStyle, launchPackage,
                 launchLabel, callNumber, callName, joinUrl, joinKind, linkTitle, rings, enabled);
}

SharedAlert SharedAlert::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedAlert");
  auto id = reader.required("id", readText);
  auto type = reader.required("type", readText);
  SharedAlert alert;
  alert.title = reader.orDefault("title", readText, std::string());
  alert.time = reader.nullable("at", readText);
  alert.daysOffset = reader.orDefault("days", readInt32, 0);
  alert.triggerType = reader.nullable("trigger", readText);
  alert.offsetMinutes = reader.nullable("offset", readInt32);
  alert.displayStyle = reader.orDefault("style", readText, std::string("STANDARD"));
  alert.launchPackage = reader.nullable("app", readText);
  alert.launchLabel = reader.nullable("appLabel", readText);
  alert.callNumber = reader.nullable("call", readText);
  alert.callName = reader.nullable("callName", readText);
  alert.joinUrl = reader.nullable("join", readText);
  alert.joinKind = reader.nullable("joinKind", readText);
  alert.linkTitle = reader.nullable("linkTitle", readText);
  alert.rings = reader.nullable("rings", readText);
  alert.enabled = reader.orDefault("on", readBool, true);
  reader.finish();
  alert.id = std::move(*id);
  alert.type = std::move(*type);
  return alert;
}

Json SharedAlert::toJson(JsonDefaults defaults) const {
  JsonRecordWriter writer(defaults);
  writer.put("id", id);
  writer.put("type", type);
  writer.put("title", title, "");
  writer.putNullable("at", time);
  writer.put("days", daysOffset, 0);
  writer.putNullable("trigger", triggerType);
  writer.putNullable("offset", offsetMinutes);
  writer.put("style", displayStyle, "STANDARD");
  writer.putNullable("app", launchPackage);
  writer.putNullable("appLabel", launchLabel);
  writer.putNullable("call", callNumber);
  writer.putNullable("callName", callName);
  writer.putNullable("join", joinUrl);
  writer.putNullable("joinKind", joinKind);
  writer.putNullable("linkTitle", linkTitle);
  writer.putNullable("rings", rings);
  writer.put("on", enabled, true);
  return writer.take();
}

}  // namespace vostrelle::sharing::sync::models
