// Reading records out of JSON trees, member by member, with exact kind and range checks: an
// integer field takes only a JSON integer in range (no fraction, no quoted literal), a number
// field only a finite number, a text field only a string, and null only where the field is
// nullable. Error messages name the record and the key, never the input's text, because
// records may be decrypted payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/insertion_ordered.h"
#include "base/json/json.h"

namespace vostrelle::json {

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

// Fails unless a member name (a map key) is well-formed UTF-8; trees built in memory may hold
// any bytes.
void checkKey(const std::string& key, const JsonPlace& place);

// A JSON object read as a map (an InsertionOrderedMap from text) from its member names to values
// read by `readValue`, in document order.
template <typename Map, typename Read>
Map readMap(const Json& json, const JsonPlace& place, Read readValue) {
  if (!json.is_object()) place.fail("must be an object");
  Map out;
  std::size_t i = 0;
  for (auto it = json.begin(); it != json.end(); ++it, ++i) {
    checkKey(it.key(), place.at(i));
    out.put(it.key(), readValue(it.value(), place.at(i)));
  }
  return out;
}

// A member reader for a JSON object whose values read by `readValue`.
template <typename Map, typename Read>
auto mapOf(Read readValue) {
  return
      [readValue](const Json& json, const JsonPlace& place) { return readMap<Map>(json, place, readValue); };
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

// What a record reader does with keys that the record does not define.
enum class UnknownKeys { Ignore, Refuse };

// Reads the members of one record object. Absent required keys are collected so that `finish`
// names all of them at once. Each key is asked for once.
class JsonRecordReader {
 public:
  // Fails unless `json` is an object.
  JsonRecordReader(const Json& json, std::string_view record, UnknownKeys unknown = UnknownKeys::Ignore);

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

  // Fails naming every required key that was absent, and, when unknown keys are refused, on a
  // key that no call asked for.
  void finish() const;

 private:
  const Json* find(std::string_view key);

  const Json& json_;
  std::string_view record_;
  UnknownKeys unknown_;
  std::size_t found_ = 0;
  std::vector<std::string_view> missing_;
};

}  // namespace vostrelle::json
