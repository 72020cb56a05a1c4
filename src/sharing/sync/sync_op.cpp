#include "sharing/sync/sync_op.h"

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

namespace vostrelle::sharing::sync {

Bytes SyncOp::serialise() const {
  const models::SharedRecordChange change{recordId, stamp, changes, deleted};
  return toBytes(change.toJsonText(models::JsonDefaults::Write));
}

SyncOp SyncOp::deserialise(ByteView bytes) {
  const auto read = [](std::string_view text) {
    models::SharedRecordChange change = models::SharedRecordChange::fromJsonText(text);
    return SyncOp{std::move(change.recordId), std::move(change.stamp), std::move(change.changes), change.deleted};
  };
  // Well-formed text, by far the usual case, is read in place: the reader checks it itself,
  // and only a refusal costs a second look.
  const std::string_view text = asText(bytes);
  try {
    return read(text);
  } catch (const ArgumentError&) {
    if (isWellFormedUtf8(text)) throw;
  }
  return read(decodeUtf8Replacing(bytes));
}

namespace {

// Length of the well-formed sequence at the start of `rest`, or the length of its maximal
// malformed prefix as a negative number (at least one byte).
std::ptrdiff_t scanSequence(ByteView rest) {
  const std::uint8_t b0 = rest[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= rest.size()) return -static_cast<std::ptrdiff_t>(i);
    const std::uint8_t b = rest[i];
    const std::uint8_t low = i == 1 ? lo : 0x80;
    const std::uint8_t high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) return -static_cast<std::ptrdiff_t>(i);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

std::string decodeUtf8Replacing(ByteView bytes) {
  const std::string_view text = asText(bytes);
  if (isWellFormedUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::ptrdiff_t n = scanSequence(bytes.subspan(at));
    if (n > 0) {
      out.append(text.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      at += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace vostrelle::sharing::sync
