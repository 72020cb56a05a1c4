#include "daemon/trace_event.h"

#include <string_view>
#include <vector>

#include "base/errors.h"
#include "daemon/json_integer.h"
#include "daemon/text_form.h"

namespace vostrelle::diagnostics::stream {

using TraceEvent = LogStreamProtocol::TraceEvent;

namespace {

template <typename T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value, bool writeDefaults) {
  if (value)
    out[key] = *value;
  else if (writeDefaults)
    out[key] = nullptr;
}

[[noreturn]] void wrongKind(std::string_view key, std::string_view kind) {
  throw ArgumentError("TraceEvent field " + std::string(key) + " must be " + std::string(kind));
}

const nlohmann::json* find(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> readText(const nlohmann::json& json, const char* key) {
  const auto* value = find(json, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongKind(key, "a string");
  return value->get<std::string>();
}

std::optional<bool> readBool(const nlohmann::json& json, const char* key) {
  const auto* value = find(json, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongKind(key, "a boolean");
  return value->get<bool>();
}

template <typename Int>
std::optional<Int> readInt(const nlohmann::json& json, const char* key) {
  const auto* value = find(json, key);
  if (!value) return std::nullopt;
  const auto number = daemon::integerIn<Int>(*value);
  if (!number) wrongKind(key, sizeof(Int) == 4 ? "a 32-bit integer" : "a 64-bit integer");
  return number;
}

}  // namespace

nlohmann::ordered_json TraceEvent::toJson(bool writeDefaults) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (writeDefaults || type != "trace") out["type"] = type;
  out["stage"] = stage;
  put(out, "series", series, writeDefaults);
  put(out, "lane", lane, writeDefaults);
  put(out, "seq", seq, writeDefaults);
  put(out, "summary", summary, writeDefaults);
  put(out, "hidden", hidden, writeDefaults);
  put(out, "deleted", deleted, writeDefaults);
  put(out, "field_hash", fieldHash, writeDefaults);
  put(out, "cipher_hash", cipherHash, writeDefaults);
  put(out, "size", size, writeDefaults);
  put(out, "outcome", outcome, writeDefaults);
  put(out, "op", op, writeDefaults);
  put(out, "phase", phase, writeDefaults);
  put(out, "detail", detail, writeDefaults);
  put(out, "attempts", attempts, writeDefaults);
  if (lanes) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *lanes) map[k] = v;
    out["lanes"] = std::move(map);
  } else if (writeDefaults) {
    out["lanes"] = nullptr;
  }
  out["timestamp"] = timestamp;
  return out;
}

TraceEvent TraceEvent::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw ArgumentError("TraceEvent must be a JSON object");
  std::vector<std::string> missing;
  if (!json.contains("stage")) missing.emplace_back("stage");
  if (!json.contains("timestamp")) missing.emplace_back("timestamp");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw ArgumentError("TraceEvent is missing required field(s): " + names);
  }
  TraceEvent event;
  // "type" has a default but is not optional: a null there is a wrong type, not an absence.
  if (auto type = json.find("type"); type != json.end()) {
    if (!type->is_string()) wrongKind("type", "a string");
    event.type = type->get<std::string>();
  }
  if (!json["stage"].is_string()) wrongKind("stage", "a string");
  event.stage = json["stage"].get<std::string>();
  event.series = readText(json, "series");
  event.lane = readText(json, "lane");
  event.seq = readInt<std::int32_t>(json, "seq");
  event.summary = readText(json, "summary");
  event.hidden = readBool(json, "hidden");
  event.deleted = readBool(json, "deleted");
  event.fieldHash = readText(json, "field_hash");
  event.cipherHash = readText(json, "cipher_hash");
  event.size = readInt<std::int32_t>(json, "size");
  event.outcome = readText(json, "outcome");
  event.op = readText(json, "op");
  event.phase = readText(json, "phase");
  event.detail = readText(json, "detail");
  event.attempts = readInt<std::int32_t>(json, "attempts");
  if (const auto* lanes = find(json, "lanes")) {
    if (!lanes->is_object()) wrongKind("lanes", "an object of strings");
    std::map<std::string, std::string> map;
    for (const auto& [k, v] : lanes->items()) {
      if (!v.is_string()) wrongKind("lanes", "an object of strings");
      map.emplace(k, v.get<std::string>());
    }
    event.lanes = std::move(map);
  }
  const auto stamp = readInt<std::int64_t>(json, "timestamp");
  if (!stamp) wrongKind("timestamp", "a 64-bit integer");
  event.timestamp = *stamp;
  return event;
}

using diagnostics::textOf;

std::string TraceEvent::toString() const {
  std::string lanesText = "null";
  if (lanes) {
    lanesText = "{";
    for (const auto& [k, v] : *lanes) lanesText += (lanesText.size() > 1 ? ", " : "") + k + "=" + v;
    lanesText += "}";
  }
  return "TraceEvent(type=" + type + ", stage=" + stage + ", series=" + textOf(series) + ", lane=" + textOf(lane) +
         ", seq=" + textOf(seq) + ", summary=" + textOf(summary) + ", hidden=" + textOf(hidden) +
         ", deleted=" + textOf(deleted) + ", fieldHash=" + textOf(fieldHash) + ", cipherHash=" + textOf(cipherHash) +
         ", size=" + textOf(size) + ", outcome=" + textOf(outcome) + ", op=" + textOf(op) + ", phase=" + textOf(phase) +
         ", detail=" + textOf(detail) + ", attempts=" + textOf(attempts) + ", lanes=" + lanesText +
         ", timestamp=" + std::to_string(timestamp) + ")";
}

}  // namespace vostrelle::diagnostics::stream
