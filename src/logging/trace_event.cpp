/*
 * Converts LogStreamProtocol::TraceEvent to and from its JSON form, and to a readable string.
 * toJson writes keys through a JsonRecordWriter in declaration order, and the JsonDefaults
 * argument decides whether defaults and absent values appear. fromJson reads each key through a
 * JsonRecordReader and calls finish() before it copies out the required values. toString lists
 * every field. A new field therefore needs a line in all three functions.
 */
#include "logging/trace_event.h"

#include "base/errors.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "diagnostics/text_form.h"

namespace vostrelle::diagnostics::stream {

using TraceEvent = LogStreamProtocol::TraceEvent;

namespace {

using json::Json;
using json::JsonDefaults;
using json::readBool;
using json::readInt32;
using json::readText;

}  // namespace

Json TraceEvent::toJson(JsonDefaults defaults) const {
  json::JsonRecordWriter out(defaults);
  // "trace" is passed as the default, so under LeaveOut an event whose type is still "trace"
  // writes no "type" key.
  out.put("type", type, std::string("trace"));
  out.put("stage", stage);
  out.putNullable("series", series);
  out.putNullable("lane", lane);
  out.putNullable("seq", seq);
  out.putNullable("summary", summary);
  out.putNullable("hidden", hidden);
  out.putNullable("deleted", deleted);
  out.putNullable("field_hash", fieldHash);
  out.putNullable("cipher_hash", cipherHash);
  out.putNullable("size", size);
  out.putNullable("outcome", outcome);
  out.putNullable("op", op);
  out.putNullable("phase", phase);
  out.putNullable("detail", detail);
  out.putNullable("attempts", attempts);
  // Lanes become a JSON object whose members are appended in the map's insertion order, so key
  // order follows the builder.
  out.putNullable("lanes", lanes, [](const Lanes& map) {
    Json object = Json::object();
    for (const auto& [name, value] : map) json::appendMember(object, name, value);
    return object;
  });
  out.put("timestamp", timestamp);
  return out.take();
}

TraceEvent TraceEvent::fromJson(const Json& json) {
  json::JsonRecordReader reader(json, "TraceEvent");
  TraceEvent event;
  // "type" has a default but is not optional: a null there is a wrong type, not an absence.
  event.type = reader.orDefault("type", readText, std::string("trace"));
  // stage and timestamp are kept as read results and dereferenced only after finish(), so every
  // key is read before either required value is used.
  auto stageName = reader.required("stage", readText);
  event.series = reader.nullable("series", readText);
  event.lane = reader.nullable("lane", readText);
  event.seq = reader.nullable("seq", readInt32);
  event.summary = reader.nullable("summary", readText);
  event.hidden = reader.nullable("hidden", readBool);
  event.deleted = reader.nullable("deleted", readBool);
  event.fieldHash = reader.nullable("field_hash", readText);
  event.cipherHash = reader.nullable("cipher_hash", readText);
  event.size = reader.nullable("size", readInt32);
  event.outcome = reader.nullable("outcome", readText);
  event.op = reader.nullable("op", readText);
  event.phase = reader.nullable("phase", readText);
  event.detail = reader.nullable("detail", readText);
  event.attempts = reader.nullable("attempts", readInt32);
  // Each member is read as text into the insertion-ordered map, so a toJson and fromJson round
  // trip keeps the lane order.
  event.lanes = reader.nullable("lanes", json::mapOf<Lanes>(readText));
  // The timestamp is read as 64-bit, unlike seq, size and attempts, which match their 32-bit
  // fields.
  auto stamp = reader.required("timestamp", json::readInt64);
  reader.finish();
  event.stage = std::move(*stageName);
  event.timestamp = *stamp;
  return event;
}

using diagnostics::textOf;

std::string TraceEvent::toString() const {
  std::string lanesText = "null";
  if (lanes) {
    lanesText = "{";
    // The ", " separator is added only once the text holds more than the opening brace, giving
    // "{a=1, b=2}". Absent lanes print null, while an empty map prints {}.
    for (const auto& [k, v] : *lanes) lanesText += (lanesText.size() > 1 ? ", " : "") + k + "=" + v;
    lanesText += "}";
  }
  return "TraceEvent(type=" + type + ", stage=" + stage + ", series=" + textOf(series) +
         ", lane=" + textOf(lane) + ", seq=" + textOf(seq) + ", summary=" + textOf(summary) +
         ", hidden=" + textOf(hidden) + ", deleted=" + textOf(deleted) + ", fieldHash=" + textOf(fieldHash) +
         ", cipherHash=" + textOf(cipherHash) + ", size=" + textOf(size) + ", outcome=" + textOf(outcome) +
         ", op=" + textOf(op) + ", phase=" + textOf(phase) + ", detail=" + textOf(detail) +
         ", attempts=" + textOf(attempts) + ", lanes=" + lanesText +
         ", timestamp=" + std::to_string(timestamp) + ")";
}

}  // namespace vostrelle::diagnostics::stream
