// The JSON plumbing of the shared-record formats. Trees are nlohmann's insertion-ordered
// `ordered_json`, so writers emit declaration order and readers see document order. Readers
// check every member's kind and range themselves: an integer field takes only a JSON integer
// in range (no fraction, no quoted literal), a text field only a string, and null only where
// the field is nullable. Error messages name the record and the key, never the input's text,
// because these records are decrypted payloads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vostrelle::sharing::sync::models {

using Json = nlohmann::ordered_json;

// Whether a writer leaves out fields that hold their default (the compact form) or writes every
// field, nulls included (the form of the operation JSON).
enum class JsonDefaults { LeaveOut, Write };

// Parses text into a tree in document order. A key that occurs twice in one object keeps its
// first place and its last value. Objects are built in linear time, so that a hostile document
// with many keys costs no more than its size. Malformed UTF-8 or JSON fails with ArgumentError
// naming `what`.
Json parseJson(std::string_view text, std::string_view what);

// The compact text of a tree. Text that is not well-formed UTF-8 fails with ArgumentError naming
// `what`; no replacement character is ever substituted.
std::string dumpJson(const Json& json, std::string_view what);

// Where a member sits, for error messages: `record: "key"[index] ...`.
struct JsonPlace {
  std::string_view record;
  std::string_view key;
  std::optional<std::size_t> index;

  JsonPlace at(std::size_t i) const { return {record, key, i}; }
  [[noreturn]] void fail(std::string_view problem) const;
  // A nested record failed with `message`; prefixes it with this place.
  [[noreturn]] void failInside(std::string_view message) const;

 private:
  std::string where() const;
};

// Kind- and range-checked readers of one JSON member.
std::string readText(const Json& json, const JsonPlace& place);
std::int32_t readInt32(const Json& json, const JsonPlace& place);
std::int64_t readInt64(const Json& json, const JsonPlace& place);
bool readBool(const Json& json, const JsonPlace& place);
double readDouble(const Json& json, const JsonPlace& place);

// A JSON array whose elements all read by `readElement`; a null element fails like any other
// element of the wrong kind.
template <typename Read>
auto readList(const Json& json, const JsonPlace& place, Read readElement) {
  using T = decltype(readElement(json, place));
  if (!json.is_array()) place.fail("must be an array");
  std::vector<T> out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) out.push_back(readElement(json[i], place.at(i)));
  return out;
}

// A member reader for a JSON array whose elements read by `readElement`.
template <typename Read>
auto listOf(Read readElement) {
  return
      [readElement](const Json& json, const JsonPlace& place) { return readList(json, place, readElement); };
}

inline std::vector<std::string> readTexts(const Json& json, const JsonPlace& place) {
  return readList(json, place, readText);
}

// Adapts a record's `fromJson` into a member reader whose failures say where the record stood.
template <typename T>
auto nested(T (*fromJson)(const Json&)) {
  return [fromJson](const Json& json, const JsonPlace& place) -> T {
    try {
      return fromJson(json);
    } catch (const ArgumentError& e) {
      place.failInside(e.what());
    }
  };
}

// Reads the members of one record object. Keys that the record does not list are never looked
// at. Absent required keys are collected so that `finish` names all of them at once.
class JsonRecordReader {
 public:
  // Fails unless `json` is an object.
  JsonRecordReader(const Json& json, std::string_view record);

  // A required member: its value, or nothing when the key is absent (then `finish` fails).
  // A null fails like any other kind that the reader does not take.
  template <typename Read>
  auto required(std::string_view key, Read read)
      -> std::optional<decltype(read(std::declval<const Json&>(), JsonPlace{}))> {
    const Json* member = find(key);
    if (member == nullptr) {
      missing_.push_back(key);
      return std::nullopt;
    }
    return read(*member, JsonPlace{record_, key, std::nullopt});
  }

  // A member with a default: the default when the key is absent; a null fails.
  template <typename Read, typename T>
  T orDefault(std::string_view key, Read read, T fallback) {
    const Json* member = find(key);
    if (member == nullptr) return fallback;
    return read(*member, JsonPlace{record_, key, std::nullopt});
  }

  // A nullable member whose default is null: nothing when absent or null.
  template <typename Read>
  auto nullable(std::string_view key, Read read)
      -> std::optional<decltype(read(std::declval<const Json&>(), JsonPlace{}))> {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return read(*member, JsonPlace{record_, key, std::nullopt});
  }

  // Fails naming every required key that was absent.
  void finish() const;

 private:
  const Json* find(std::string_view key) const;

  const Json& json_;
  std::string_view record_;
  std::vector<std::string_view> missing_;
};

// Builds one record object in declaration order, leaving out defaults unless told to write them.
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(JsonDefaults defaults) : defaults_(defaults), json_(Json::object()) {}

  // A member that is always written.
  void put(std::string_view key, Json value) { json_[std::string(key)] = std::move(value); }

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

}  // namespace vostrelle::sharing::sync::models
