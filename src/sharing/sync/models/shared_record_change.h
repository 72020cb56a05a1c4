// `SharedRecordChange`: one change to one shared record, the JSON form of a sync operation:
// which record, its stamp, the fields it sets (a value) or clears (null), and whether it deletes
// the record. Its "changes" object is read by `LenientFieldMapSerializer`, which drops, one by
// one and without a trace, the members whose name or value does not read, so that a field this
// device does not know never costs the rest of the operation. Everything else is read strictly.
// Immutable values; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sharing/sync/models/insertion_ordered_map.h"
#include "sharing/sync/models/json_io.h"
#include "sharing/sync/models/shared_field.h"
#include "sharing/sync/models/shared_stamp.h"
#include "sharing/sync/models/shared_value.h"

namespace vostrelle::sharing::sync::models {

// Field -> new value, or nothing for a cleared field; in the order the fields were put, which is
// document order when read.
using FieldChanges = InsertionOrderedMap<SharedField, std::optional<SharedValue>>;

// The schema of "changes".
class LenientFieldMapSerializer {
 public:
  // Fails with ArgumentError only when `json` is not an object (null included); a member whose
  // name is no `SharedField` or whose value is no `SharedValue` is skipped.
  static FieldChanges read(const Json& json);
  // Every entry in map order; a cleared field as JSON null.
  static Json write(const FieldChanges& changes, JsonDefaults defaults);
};

struct SharedRecordChange {
  std::string recordId;  // "recordId", required
  SharedStamp stamp;     // "stamp", required
  FieldChanges changes;  // "changes"
  bool deleted = false;  // "deleted"

  friend bool operator==(const SharedRecordChange&, const SharedRecordChange&) = default;
  std::size_t hash() const;

  // Unlisted keys are skipped; a missing "recordId" or "stamp" or a null under any key fails.
  // Fails with ArgumentError.
  static SharedRecordChange fromJson(const Json& json);
  static SharedRecordChange fromJsonText(std::string_view text);

  // Keys "recordId", "stamp", "changes", "deleted"; the last two are left out when empty or false
  // unless `defaults` says to write them, as the operation JSON does.
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  // Compact UTF-8 text, the dump of `toJson(defaults)` written without building the tree; fails
  // with ArgumentError when a text is not well-formed UTF-8.
  std::string toJsonText(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  // Appends the same text of a change held as its parts (an op of the sync engine), so that they
  // need not be copied into a change first. On failure `out` may hold the start of the text.
  static void appendJsonText(std::string& out, std::string_view recordId, const SharedStamp& stamp,
                             const FieldChanges& changes, bool deleted, JsonDefaults defaults);
};

}  // namespace vostrelle::sharing::sync::models
