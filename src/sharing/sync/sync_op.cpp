#include "sharing/sync/sync_op.h"

#include "base/utf8.h"

namespace vostrelle::sharing::sync {

Bytes SyncOp::serialise() const {
  // The text is made in one buffer per thread, kept from op to op unless an op made it large.
  constexpr std::size_t kKept = 64 * 1024;
  thread_local std::string text;
  text.clear();
  models::SharedRecordChange::appendJsonText(text, recordId, stamp, changes, deleted,
                                             models::JsonDefaults::Write);
  Bytes bytes(text.begin(), text.end());
  if (text.capacity() > kKept) std::string().swap(text);
  return bytes;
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
