/*
 * Maps each preference key to its vault record name and keeps an in-memory store of the values,
 * using the enum value as an index into fixed arrays. It also turns the map-valued text properties
 * into compact JSON objects and back again, sharing one decode template and one encode template.
 */
#include "sharing/storage/sharing_preferences.h"

#include <exception>

#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::sharing::storage {
namespace {

constexpr std::array<std::string_view, 2> kBytesRecords = {"device_identity", "membership_log"};
// The order here must match the TextKey enumerators, because indexOf uses the enum value as the
// array position; CalendarId is 0 and so names "calendar_id".
constexpr std::array<std::string_view, SharingPreferences::kTextCount> kTextRecords = {
    "calendar_id",    "partner_name",        "member_names",        "own_name",      "own_name_said_at",
    "own_name_asked", "retired_relay_slots", "member_last_seen",    "co_device_ids", "linked_devices",
    "relay_removal",  "sharing_tier",        "partner_acked_marks", "relay_base_url"};

// The key's enum value is used directly as an index, which is only within bounds while the enums
// and the record arrays stay the same length.
std::size_t indexOf(SharingPreferences::BytesKey key) {
  return static_cast<std::size_t>(key);
}
std::size_t indexOf(SharingPreferences::TextKey key) {
  return static_cast<std::size_t>(key);
}

template <typename Map, typename Read>
Map decodeMap(const std::optional<std::string>& text, std::string_view what, Read readValue) {
  // An absent value decodes to an empty map without parsing anything.
  if (!text) return {};
  try {
    return json::readMap<Map>(json::parseJson(*text, what), json::JsonPlace{what, "", std::nullopt},
                              readValue);
  } catch (const std::exception&) {
    return {};
  }
}

template <typename Map>
std::string encodeMap(const Map& map, std::string_view what) {
  json::Json object = json::Json::object();
  // Members are appended in the map's iteration order, which for InsertionOrderedMap is the order
  // in which they were inserted.
  for (const auto& [key, value] : map) {
    json::appendMember(object, key, json::Json(value));
  }
  return json::dumpJson(object, what);
}

}  // namespace

std::string_view SharingPreferences::recordOf(BytesKey key) {
  return kBytesRecords[indexOf(key)];
}

std::string_view SharingPreferences::recordOf(TextKey key) {
  return kTextRecords[indexOf(key)];
}

std::optional<Bytes> InMemorySharingPreferences::bytes(BytesKey key) const {
  return bytes_[indexOf(key)];
}

void InMemorySharingPreferences::setBytes(BytesKey key, const std::optional<Bytes>& value) {
  bytes_[indexOf(key)] = value;
}

std::optional<std::string> InMemorySharingPreferences::text(TextKey key) const {
  return texts_[indexOf(key)];
}

void InMemorySharingPreferences::setText(TextKey key, const std::optional<std::string>& value) {
  texts_[indexOf(key)] = value;
}

MemberNames::Map MemberNames::decode(const std::optional<std::string>& text) {
  return decodeMap<Map>(text, "MemberNames", json::readText);
}

std::string MemberNames::encode(const Map& map) {
  return encodeMap(map, "MemberNames");
}

MemberLastSeen::Map MemberLastSeen::decode(const std::optional<std::string>& text) {
  return decodeMap<Map>(text, "MemberLastSeen", json::readInt64);
}

std::string MemberLastSeen::encode(const Map& map) {
  return encodeMap(map, "MemberLastSeen");
}

RetiredSlots::Map RetiredSlots::decode(const std::optional<std::string>& text) {
  return decodeMap<Map>(text, "RetiredSlots", json::readInt64);
}

std::string RetiredSlots::encode(const Map& map) {
  return encodeMap(map, "RetiredSlots");
}

}  // namespace vostrelle::sharing::storage
