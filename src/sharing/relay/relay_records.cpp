/*
 * Reads the relay's JSON state document into `RelayState` and its nested lane, lack and snapshot
 * records, filling most absent keys with defaults. `RelayState::read` parses text and turns any
 * `ArgumentError` into no state. `LaneLack::fromJson` swallows every failure, so a bad request
 * entry never fails the lane around it. `RelaySlot::slotId` derives the hex slot id from the
 * current key.
 */
#include "sharing/relay/relay_records.h"

#include "base/base64.h"
#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::sharing::relay {

using json::Json;
using json::JsonPlace;
using json::JsonRecordReader;

RelayLane RelayLane::fromJson(const Json& json) {
  JsonRecordReader r(json, "RelayLane");
  RelayLane lane;
  // Absent keys fall back to zero or the empty string, so an empty object reads as an empty lane.
  lane.count = r.orDefault("count", json::readInt32, std::int32_t{0});
  lane.head = r.orDefault("head", json::readText, std::string());
  lane.drained = r.orDefault("drained", json::readInt32, std::int32_t{0});
  // `LaneLack::fromJson` never throws, so a malformed "lacks" becomes no request rather than a
  // failed lane.
  lane.lacks = r.orDefault(
      "lacks", [](const Json& value, const json::JsonPlace&) { return LaneLack::fromJson(value); },
      std::optional<LaneLack>());
  // Each an envelope's bytes; an element that does not read is skipped.
  const auto envelopes = [](const Json& value, const json::JsonPlace&) {
    std::vector<Bytes> out;
    // A value that is not an array reads as an empty list rather than an error.
    if (!value.is_array()) return out;
    for (const Json& element : value) {
      if (!element.is_string()) continue;
      try {
        out.push_back(decodeBase64(element.get<std::string>()));
      } catch (const std::exception&) {
        // Not an envelope's bytes: skipped.
      }
    }
    return out;
  };
  lane.carried = r.orDefault("carry", envelopes, std::vector<Bytes>());
  lane.copy = r.orDefault("copy", envelopes, std::vector<Bytes>());
  r.finish();
  return lane;
}

std::optional<LaneLack> LaneLack::fromJson(const Json& json) noexcept {
  try {
    JsonRecordReader r(json, "LaneLack");
    const auto count = r.required("count", json::readInt32);
    const auto head = r.required("head", json::readText);
    r.finish();
    // A negative count reads as no request, like a malformed entry.
    if (*count < 0) return std::nullopt;
    return LaneLack{*count, *head};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json LaneLack::toJson() const {
  Json out = Json::object();
  json::appendMember(out, "count", count);
  json::appendMember(out, "head", head);
  return out;
}

RelaySnapshotMark RelaySnapshotMark::fromJson(const Json& json) {
  JsonRecordReader r(json, "RelaySnapshotMark");
  RelaySnapshotMark mark;
  // "generation" is the only required key, so a mark without it fails the whole state.
  const auto generation = r.required("generation", json::readInt32);
  mark.marks = r.orDefault("marks", json::mapOf<sync::LaneMarks>(json::readInt32), sync::LaneMarks());
  mark.size = r.orDefault("size", json::readInt32, std::int32_t{0});
  r.finish();
  mark.generation = *generation;
  return mark;
}

RelayState RelayState::fromJson(const Json& json) {
  JsonRecordReader r(json, "RelayState");
  // The same lane reader serves the lane map and every cursor entry, so cursor entries may carry
  // "lacks", "carry" and "copy".
  const auto lane = json::nested(&RelayLane::fromJson);
  RelayState state;
  state.lanes = r.orDefault("lanes", json::mapOf<RelayLanes>(lane), RelayLanes());
  state.cursors = r.orDefault(
      "cursors", json::mapOf<InsertionOrderedMap<std::string, RelayLanes>>(json::mapOf<RelayLanes>(lane)),
      InsertionOrderedMap<std::string, RelayLanes>());
  state.push = r.orDefault("push", json::readTexts, std::vector<std::string>());
  // A nullable key that is absent or null gives nothing rather than a default.
  state.membershipHead = r.nullable("membershipHead", json::readText);
  state.tier = r.nullable("tier", json::readText);
  state.paidUntilMillis = r.nullable("paidUntil", json::readInt64);
  state.snapshot = r.nullable("snapshot", json::nested(&RelaySnapshotMark::fromJson));
  state.removed = r.orDefault("removed", json::mapOf<RelayTimes>(json::readInt64), RelayTimes());
  state.rejoining = r.orDefault("rejoining", json::mapOf<RelayTimes>(json::readInt64), RelayTimes());
  r.finish();
  return state;
}

std::optional<RelayState> RelayState::read(std::string_view text) {
  try {
    // Only `ArgumentError` is turned into nothing; any other exception still reaches the caller.
    return fromJson(json::parseJson(text, "relay state"));
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

std::string RelaySlot::slotId(const kiv::CryptoProvider& crypto, ByteView currentKey) {
  // The 32 HKDF bytes follow the prefix and are hashed together, and the 32-byte SHA-256 digest
  // becomes the 64 hex digits.
  const SecretBytes derived = crypto.hkdfSha256(currentKey, std::nullopt, asBytes(kInfo), kLength);
  SecretBytes input(kPrefix.begin(), kPrefix.end());
  input.insert(input.end(), derived.begin(), derived.end());
  return toHex(crypto.sha256(input));
}

}  // namespace vostrelle::sharing::relay
