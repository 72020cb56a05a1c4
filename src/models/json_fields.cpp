#include "models/json_fields.h"

#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::models::json {

namespace {

[[noreturn]] void wrongType(std::string_view record, std::string_view key, std::string_view expected) {
  throw ArgumentError(std::string(record) + "." + std::string(key) + " must be " + std::string(expected));
}

}  // namespace

Json parse(std::string_view text, std::string_view record) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception&) {  // syntax, and numbers beyond every range
    throw ArgumentError(std::string(record) + ": malformed JSON text");
  }
}

const Json* find(const Json& object, std::string_view record, std::string_view key) {
  if (!object.is_object()) throw ArgumentError(std::string(record) + " must be a JSON object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void missing(std::string_view record, std::string_view key) {
  throw ArgumentError(std::string(record) + "." + std::string(key) + " is required but missing");
}

Json text(const std::string& value, std::string_view record, std::string_view key) {
  if (!isWellFormedUtf8(value)) {
    throw ArgumentError(std::string(record) + "." + std::string(key) + " must be well-formed UTF-8");
  }
  return value;
}

std::string readString(const Json& value, std::string_view record, std::string_view key) {
  if (!value.is_string()) wrongType(record, key, "a string");
  return value.get<std::string>();
}

double readDouble(const Json& value, std::string_view record, std::string_view key) {
  // A value built in memory may hold an infinity, which no writer can give back.
  if (!value.is_number() || !std::isfinite(value.get<double>())) wrongType(record, key, "a finite number");
  return value.get<double>();
}

std::int64_t readInt64(const Json& value, std::string_view record, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  wrongType(record, key, "an integer in the signed 64-bit range");
}

bool readBool(const Json& value, std::string_view record, std::string_view key) {
  if (!value.is_boolean()) wrongType(record, key, "a boolean");
  return value.get<bool>();
}

}  // namespace vostrelle::models::json
