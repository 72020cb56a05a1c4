#include "sharing/sync/sync_op.h"

#include "base/utf8.h"

namespace vostrelle::sharing::sync {

Bytes SyncOp::serialise() const {
  const models::SharedRecordChange change{recordId, stamp, changes, deleted};
  return toBytes(change.toJsonText(models::JsonDefaults::Write));
}

SyncOp SyncOp::deserialise(ByteView bytes) {
  const auto read = [](std::string_view text) {
    models::SharedRecordChange change = models::SharedRecordChange::fromJsonText(text);
    return SyncOp{std::move(change.recordId), std::move(change.stamp), std::move(change.changes),
                  change.deleted};
  };
  // Well-formed text, by far the usual case, is read in place: the reader checks it itself,
  // and only a refusal costs a second look.
  const std::string_view text = asText(bytes);
  try {
    return read(text);
  } catch (const ArgumentError&) {
    if (isWellFormedUtf8(text)) throw;
  }
  return read(decodeUtf8Lossy(text));
}

}  // namespace vostrelle::sharing::sync
