// The relay's state document for one slot, as this device reads it, and the constants from
// which a slot id is derived. The daemon only reads these records; it never sends them.
//
//   {"lanes": {lane: {"count", "head", "drained"}},
//    "cursors": {device: {lane: {"count", "head", "lacks", "carry", "copy"}}},
//    "push": [device], "membershipHead": text, "tier": text, "paidUntil": int64,
//    "snapshot": {"generation" (required), "marks": {lane: int32}, "size"},
//    "removed": {device: millis}, "rejoining": {device: millis}}
//
// Every key is optional; keys the records do not name are skipped at every level. Immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/insertion_ordered.h"
#include "base/json/json.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/sync/lane_marks.h"

namespace vostrelle::sharing::relay {

// A device's request, in its cursor's entry of a lane, for that lane from a point on: the lane
// waits there on the device (`SyncEngine::askedParts`). Like the rest of a cursor it only
// schedules: it tells the lane's author to send its lane again.
//
//   "lacks": {"count": int32, "head": text}
//
// Readers that do not know the key skip it, and a "sig" that earlier versions wrote beside; one
// that does not read as this reads as no request.
struct LaneLack {
  std::int32_t count = 0;
  std::string head;

  friend bool operator==(const LaneLack&, const LaneLack&) = default;
  static std::optional<LaneLack> fromJson(const json::Json& json) noexcept;
  json::Json toJson() const;
};

// What a device's cursor carries besides how far it holds each lane, by the lane whose entry
// carries it.
struct CursorWord {
  InsertionOrderedMap<std::string, LaneLack> lacks;
  // Envelopes of the lane that no lane holds any more and that count on the device
  // (`SyncEngine::carried`), each serialised as its author sealed it, for partners that lack them:
  //
  //   "carry": [base64 of a serialised envelope]
  //
  // Readers that do not know the key skip it; an element that does not read is skipped.
  InsertionOrderedMap<std::string, std::vector<Bytes>> carried;
  // A run of the lane as this device holds it, for a partner whose request asks for it
  // (`SyncEngine::carryBack`), in the same form:
  //
  //   "copy": [base64 of a serialised envelope]
  InsertionOrderedMap<std::string, std::vector<Bytes>> copies;

  friend bool operator==(const CursorWord&, const CursorWord&) = default;
};

// The relay's copy of one lane, or a device's cursor entry of one.
struct RelayLane {
  std::int32_t count = 0;         // the seq its next envelope would carry
  std::string head;               // chain head after `count` envelopes; "" for an empty lane
  std::int32_t drained = 0;       // leading envelopes the relay no longer holds
  std::optional<LaneLack> lacks;  // in a cursor only
  std::vector<Bytes> carried;     // in a cursor only
  std::vector<Bytes> copy;        // in a cursor only

  friend bool operator==(const RelayLane&, const RelayLane&) = default;
  static RelayLane fromJson(const json::Json& json);
};

using RelayLanes = InsertionOrderedMap<std::string, RelayLane>;
using RelayTimes = InsertionOrderedMap<std::string, std::int64_t>;

// The newest co-device snapshot the relay holds.
struct RelaySnapshotMark {
  std::int32_t generation = 0;
  sync::LaneMarks marks;  // lane -> envelopes the snapshot covers
  std::int32_t size = 0;

  friend bool operator==(const RelaySnapshotMark&, const RelaySnapshotMark&) = default;
  static RelaySnapshotMark fromJson(const json::Json& json);
};

struct RelayState {
  RelayLanes lanes;
  InsertionOrderedMap<std::string, RelayLanes> cursors;  // device -> its last posted cursor
  std::vector<std::string> push;
  std::optional<std::string> membershipHead;
  std::optional<std::string> tier;
  std::optional<std::int64_t> paidUntilMillis;
  std::optional<RelaySnapshotMark> snapshot;
  RelayTimes removed;    // device -> epoch millis of its removal
  RelayTimes rejoining;  // device -> epoch millis

  friend bool operator==(const RelayState&, const RelayState&) = default;

  // ArgumentError for a document that is not an object, a value of the wrong kind or range, a
  // null where the field is not optional, or a snapshot mark without a generation.
  static RelayState fromJson(const json::Json& json);
  // The state of a document's text, or nothing when the text does not read as one: a relay
  // that answers nonsense is treated like one that holds no state.
  static std::optional<RelayState> read(std::string_view text);
};

// The constants of the slot id: SHA-256(prefix || HKDF-SHA256(current key, no salt, info, 32)).
class RelaySlot {
 public:
  RelaySlot() = delete;
  static constexpr std::string_view kPrefix = "vostrelle/relay-slot/v1";
  static constexpr std::string_view kInfo = "relay-slot";
  static constexpr std::int64_t kLength = 32;

  // 64 lowercase hexadecimal digits; the same for every device holding the same current key.
  static std::string slotId(const kiv::CryptoProvider& crypto, ByteView currentKey);
};

}  // namespace vostrelle::sharing::relay
