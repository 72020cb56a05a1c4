// `StateCheckpoint`: the compact summary of a shared calendar's replicated log at one point: per
// lane, how many envelopes it covers and the lane's chain head after them; per record, every
// field's stamped value and the record's deletion stamp. One-letter keys. A record's field list
// ("f") is read by `LenientCheckpointFieldsSerializer`, which drops a field that does not read
// and keeps the rest; lanes and records themselves are read strictly, so a checkpoint is taken
// whole or not at all.
// Immutable values; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/sync/models/insertion_ordered_map.h"
#include "sharing/sync/models/json_io.h"
#include "sharing/sync/models/shared_field.h"
#include "sharing/sync/models/shared_stamp.h"
#include "sharing/sync/models/shared_value.h"

namespace vostrelle::sharing::sync::models {

struct CheckpointLane {
  // "c": envelopes covered from sequence number 0; the lane's next envelope has this number.
  std::int32_t count = 0;
  std::string head;  // "h": chain head after those envelopes, lowercase hexadecimal

  friend bool operator==(const CheckpointLane&, const CheckpointLane&) = default;
  std::size_t hash() const;

  // A negative count covers no envelopes and is refused.
  static CheckpointLane fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

struct CheckpointField {
  SharedField field;                 // "n"
  SharedStamp stamp;                 // "s": stamp of the field's current value
  std::optional<SharedValue> value;  // "v": nothing for a cleared field

  friend bool operator==(const CheckpointField&, const CheckpointField&) = default;
  std::size_t hash() const;

  static CheckpointField fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

// The schema of a record's "f".
class LenientCheckpointFieldsSerializer {
 public:
  // Fails with ArgumentError only when `json` is not an array (null included); an element that
  // does not read as a `CheckpointField` is skipped.
  static std::vector<CheckpointField> read(const Json& json);
  static Json write(const std::vector<CheckpointField>& fields, JsonDefaults defaults);
};

struct CheckpointRecord {
  std::string id;                        // "id"
  std::vector<CheckpointField> fields;   // "f"
  std::optional<SharedStamp> tombstone;  // "t": the deletion stamp

  friend bool operator==(const CheckpointRecord&, const CheckpointRecord&) = default;
  std::size_t hash() const;

  static CheckpointRecord fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

struct StateCheckpoint {
  using Lanes = InsertionOrderedMap<std::string, CheckpointLane>;

  Lanes lanes;                            // "l": lane name -> lane
  std::vector<CheckpointRecord> records;  // "r"

  friend bool operator==(const StateCheckpoint&, const StateCheckpoint&) = default;
  std::size_t hash() const;

  // Unlisted keys are skipped. Fails with ArgumentError.
  static StateCheckpoint fromJson(const Json& json);
  static StateCheckpoint fromJsonText(std::string_view text);

  // "t" and "v" are left out when null unless `defaults` says to write them.
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  std::string toJsonText(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

}  // namespace vostrelle::sharing::sync::models
