#include "base/json/json_reader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/json/json_writer.h"
#include "base/utf8.h"

namespace vostrelle::json {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the ASCII prefix of `text`, a word at a time.
std::size_t asciiPrefix(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

std::optional<std::int64_t> asInt64(const Json& json) {
  if (json.is_number_unsigned()) {
    auto value = json.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string JsonPlace::where() const {
  std::string out = std::string(record) + ": " + quoted(key);
  if (index) out += "[" + std::to_string(*index) + "]";
  return out;
}

void JsonPlace::fail(std::string_view problem) const {
  throw ArgumentError(where() + " " + std::string(problem));
}

void JsonPlace::failInside(std::string_view message) const {
  throw ArgumentError(where() + ": " + std::string(message));
}

std::string readText(const Json& json, const JsonPlace& place) {
  if (!json.is_string()) place.fail("must be a string");
  const auto& text = json.get_ref<const Json::string_t&>();
  // Trees built in memory bypass the parser's check; text must stay writable. Mostly ASCII, so
  // that prefix is skipped a word at a time.
  if (!isWellFormedUtf8(std::string_view(text).substr(asciiPrefix(text)))) {
    place.fail("is not well-formed UTF-8");
  }
  return text;
}

std::int32_t readInt32(const Json& json, const JsonPlace& place) {
  auto value = asInt64(json);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    place.fail("must be a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(*value);
}

std::int64_t readInt64(const Json& json, const JsonPlace& place) {
  auto value = asInt64(json);
  if (!value) place.fail("must be a 64-bit signed integer");
  return *value;
}

bool readBool(const Json& json, const JsonPlace& place) {
  if (!json.is_boolean()) place.fail("must be true or false");
  return json.get<bool>();
}

double readDouble(const Json& json, const JsonPlace& place) {
  // An infinity stands for a number beyond the range of a double (or was built in memory); no
  // writer could give it back.
  if (!json.is_number()) place.fail("must be a number");
  if (!std::isfinite(json.get<double>())) place.fail("must be a finite number");
  return json.get<double>();
}

Json textValue(const std::string& text, const JsonPlace& place) {
  if (!isWellFormedUtf8(text)) place.fail("is not well-formed UTF-8");
  return text;
}

void checkKey(const std::string& key, const JsonPlace& place) {
  if (!isWellFormedUtf8(key)) place.fail("has a key that is not well-formed UTF-8");
}

JsonRecordReader::JsonRecordReader(const Json& json, std::string_view record, UnknownKeys unknown)
    : json_(json), record_(record), unknown_(unknown) {
  if (!json.is_object()) throw ArgumentError(std::string(record) + ": not a JSON object");
}

const Json* JsonRecordReader::find(std::string_view key) {
  auto it = json_.find(key);
  if (it == json_.end()) return nullptr;
  ++found_;
  return &*it;
}

void JsonRecordReader::finish() const {
  if (!missing_.empty()) {
    std::string message =
        std::string(record_) + ": missing required key" + (missing_.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < missing_.size(); ++i) message += (i ? ", " : "") + quoted(missing_[i]);
    throw ArgumentError(message);
  }
  if (unknown_ == UnknownKeys::Refuse && found_ != json_.size()) {
    throw ArgumentError(std::string(record_) + ": unknown key");
  }
}

}  // namespace vostrelle::json
