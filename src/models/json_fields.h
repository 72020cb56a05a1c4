// Checked reading of record fields from JSON objects, shared by the records that have a JSON
// form. Readers ignore keys they do not know; a key holding null reads as absent. Every
// refusal is an ArgumentError that names the record and the field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::models::json {

using Json = nlohmann::ordered_json;

// Parses JSON text; malformed text is an ArgumentError naming the record.
Json parse(std::string_view text, std::string_view record);

// The object's value under `key`, or none when the key is missing or null. A non-object is
// refused.
const Json* find(const Json& object, std::string_view record, std::string_view key);

// Refusal when a required field is missing (or null).
[[noreturn]] void missing(std::string_view record, std::string_view key);

// The text as a JSON string; text that is not well-formed UTF-8 has no JSON form and is
// refused with an ArgumentError naming the field.
Json text(const std::string& value, std::string_view record, std::string_view key);

std::string readString(const Json& value, std::string_view record, std::string_view key);
double readDouble(const Json& value, std::string_view record, std::string_view key);
std::int64_t readInt64(const Json& value, std::string_view record, std::string_view key);
bool readBool(const Json& value, std::string_view record, std::string_view key);

}  // namespace vostrelle::models::json
