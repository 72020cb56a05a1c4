// `SyncOp`: one change to one shared record, as it travels inside a lane envelope: the record
// id, its stamp, the fields it sets (a value) or clears (no value), and whether it deletes the
// record. Its bytes are the record-change JSON with every member written, nulls included.
// `StampedValue`: one field of a record as last written, with the stamp of that write.
// Immutable values; safe to share between threads.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "sharing/sync/models/shared_field.h"
#include "sharing/sync/models/shared_record_change.h"
#include "sharing/sync/models/shared_stamp.h"
#include "sharing/sync/models/shared_value.h"

namespace vostrelle::sharing::sync {

using models::FieldChanges;
using models::SharedField;
using models::SharedRelation;
using models::SharedStamp;
using models::SharedValue;

struct SyncOp {
  std::string recordId;
  SharedStamp stamp;
  FieldChanges changes;  // a field mapped to no value is cleared
  bool deleted = false;

  friend bool operator==(const SyncOp&, const SyncOp&) = default;

  // UTF-8 JSON of the record change, "changes" and "deleted" always present. ArgumentError when
  // a text of the op is not well-formed UTF-8.
  Bytes serialise() const;
  // Malformed UTF-8 sequences read as U+FFFD; unknown keys are skipped and "changes" is read
  // leniently. ArgumentError when the text is not a record change.
  static SyncOp deserialise(ByteView bytes);
};

struct StampedValue {
  std::optional<SharedValue> value;  // nothing when the winning write cleared the field
  SharedStamp stamp;

  friend bool operator==(const StampedValue&, const StampedValue&) = default;
};

}  // namespace vostrelle::sharing::sync
