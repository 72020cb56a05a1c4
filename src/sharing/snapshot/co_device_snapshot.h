// `CoDeviceSnapshot`: the compact state of the shared calendar that another device (the phone)
// publishes through the relay, so that a device can start from it instead of replaying every
// lane. It travels as the UTF-8 JSON plaintext of a snapshot envelope. This system only reads it,
// and of what it reads uses only the checkpoint; the other fields are checked for form.
//
//   {"v": int = 1, "cp": StateCheckpoint (required), "tags": [SnapshotTag] = [],
//    "slugs": [SnapshotSlug] = [], "dates": {text: {text: [text]}} = {},
//    "region": text | null = null, "defaults": SnapshotEventDefaults | null = null}
//
// Keys may come in any order and unknown keys are skipped at every level; a null or a value of
// the wrong kind for a member that does not take it fails the whole decode. Immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/insertion_ordered.h"
#include "sharing/sync/models/shared_alert.h"
#include "sharing/sync/models/shared_tag.h"
#include "sharing/sync/models/state_checkpoint.h"

namespace vostrelle::sharing::snapshot {

struct SnapshotTag {
  std::string id;                            // "id"
  std::string name;                          // "name"
  std::string lightHex;                      // "light"
  std::string darkHex;                       // "dark"
  sync::models::SharedTagDefaults defaults;  // "defaults", absent: every field at its default

  friend bool operator==(const SnapshotTag&, const SnapshotTag&) = default;
  std::size_t hash() const;
};

struct SnapshotSlug {
  std::string slug;                           // "slug"
  std::string colourHex;                      // "colour"
  std::optional<std::string> lastOccurrence;  // "last"
  std::vector<std::string> renameHistory;     // "renames"

  friend bool operator==(const SnapshotSlug&, const SnapshotSlug&) = default;
  std::size_t hash() const;
};

struct SnapshotDefaultAlert {
  std::string scope;                // "scope"
  sync::models::SharedAlert alert;  // "alert"

  friend bool operator==(const SnapshotDefaultAlert&, const SnapshotDefaultAlert&) = default;
  std::size_t hash() const;
};

struct SnapshotEventDefaults {
  bool countdownEnabled = false;                            // "countdown", required
  std::int32_t countdownLeadMinutes = 0;                    // "lead", required
  std::optional<std::vector<SnapshotDefaultAlert>> alerts;  // "alerts"

  friend bool operator==(const SnapshotEventDefaults&, const SnapshotEventDefaults&) = default;
  std::size_t hash() const;
};

struct CoDeviceSnapshot {
  using CategoryDates =
      InsertionOrderedMap<std::string, InsertionOrderedMap<std::string, std::vector<std::string>>>;

  std::int32_t version = 1;                            // "v"
  sync::models::StateCheckpoint checkpoint;            // "cp"
  std::vector<SnapshotTag> tags;                       // "tags"
  std::vector<SnapshotSlug> slugs;                     // "slugs"
  CategoryDates categoryDates;                         // "dates"
  std::optional<std::string> region;                   // "region"
  std::optional<SnapshotEventDefaults> eventDefaults;  // "defaults"

  friend bool operator==(const CoDeviceSnapshot&, const CoDeviceSnapshot&) = default;
  std::size_t hash() const;
};

class CoDeviceSnapshotCodec {
 public:
  CoDeviceSnapshotCodec() = delete;
  // The bytes read as UTF-8 (each malformed sequence becomes U+FFFD) and parsed as one snapshot.
  // ArgumentError naming the record and key when the text is not JSON, a required key is missing
  // or a value is of the wrong kind; the message never quotes the plaintext.
  static CoDeviceSnapshot decode(ByteView bytes);
};

}  // namespace vostrelle::sharing::snapshot
