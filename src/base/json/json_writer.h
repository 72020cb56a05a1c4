// Writing records as JSON objects in declaration order. Members are appended, never looked up,
// so that writing an object of n keys costs n (nlohmann's own `operator[]` on an ordered object
// searches the keys so far, which makes it n squared). Callers write each key once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_reader.h"

namespace vostrelle::json {

// Appends a member to a JSON object; the key must not be in it yet.
inline void appendMember(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// Text as a JSON string. Text that is not well-formed UTF-8 has no JSON form and fails at
// `place`, so that a record is refused when it is written rather than when its tree is dumped.
Json textValue(const std::string& text, const JsonPlace& place);

// Builds one record object in declaration order, leaving out defaults unless told to write them.
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(JsonDefaults defaults) : defaults_(defaults), json_(Json::object()) {}

  // A member that is always written.
  void put(std::string_view key, Json value) { appendMember(json_, std::string(key), std::move(value)); }

  // A member left out when it equals its default.
  template <typename T, typename D>
  void put(std::string_view key, const T& value, const D& fallback) {
    if (defaults_ == JsonDefaults::Write || !(value == fallback)) put(key, Json(value));
  }

  // A nullable member whose default is null: left out when null, else written by `toJson`.
  template <typename T, typename ToJson>
  void putNullable(std::string_view key, const std::optional<T>& value, ToJson toJson) {
    if (value) {
      put(key, toJson(*value));
    } else if (defaults_ == JsonDefaults::Write) {
      put(key, Json(nullptr));
    }
  }
  template <typename T>
  void putNullable(std::string_view key, const std::optional<T>& value) {
    putNullable(key, value, [](const T& v) { return Json(v); });
  }

  // A list of records, left out when empty.
  template <typename T>
  void putRecords(std::string_view key, const std::vector<T>& records);

  JsonDefaults defaults() const { return defaults_; }
  Json take() { return std::move(json_); }

 private:
  JsonDefaults defaults_;
  Json json_;
};

// A JSON array of records, each written by its own `toJson`.
template <typename T>
Json recordsToJson(const std::vector<T>& records, JsonDefaults defaults) {
  Json out = Json::array();
  for (const T& record : records) out.push_back(record.toJson(defaults));
  return out;
}

template <typename T>
void JsonRecordWriter::putRecords(std::string_view key, const std::vector<T>& records) {
  if (defaults_ == JsonDefaults::Write || !records.empty()) put(key, recordsToJson(records, defaults_));
}

}  // namespace vostrelle::json
