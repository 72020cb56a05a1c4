/*
 * Turns lane envelopes into batches of length-prefixed frames and back. `batchSize` bounds a whole
 * batch before a `Writer` builds it, and the `Writer` then frames one envelope at a time as its
 * bytes are asked for, so a rewind can replay it from the first byte. `decode` parses a body
 * already held in full, while a `Reader` gathers arriving pieces until a frame is whole and passes
 * its envelope to `take`. Both readers go through `envelopeIn`, which also reads envelopes up to
 * the older size limit and names each one over the current limit in a warning.
 */
#include "sharing/relay/relay_framing.h"

#include <algorithm>

#include "base/coding.h"
#include "base/errors.h"
#include "logging/logger.h"
#include "sharing/relay/relay_exception.h"

namespace vostrelle::sharing::relay {

using kiv::envelope::LaneEnvelope;

namespace {

// ArgumentError when the batch would reach 2^31 bytes.
std::int64_t batchSize(const std::vector<LaneEnvelope>& envelopes) {
  // Each frame adds its 4-byte length to its body: two envelopes of 100 bytes make 208.
  std::int64_t size = 0;
  for (const LaneEnvelope& e : envelopes) {
    size += 4 + static_cast<std::int64_t>(e.serialisedSize());
    // The check runs after each envelope, so an oversized list fails before the rest is measured.
    if (size >= RelayFraming::kMaxBatch) throw ArgumentError("A relay batch must stay below 2^31 bytes");
  }
  return size;
}

// The envelope of one frame's body. One over the envelope limit, as an older version sealed some,
// is read too (up to `LaneEnvelope::kMaxOlderSize`), so that its lane goes on past it, and named.
LaneEnvelope envelopeIn(ByteView body) {
  // The older reader accepts bodies up to `kMaxOlderSize`, so a body between the two limits still
  // deserialises, and the warning below only names it.
  LaneEnvelope envelope = LaneEnvelope::deserialiseOlder(body);
  if (body.size() > LaneEnvelope::kMaxSize) {
    logger::Logger::warning(logger::LogTags::RELAY_MAILBOX,
                            "Mailbox: " + logger::Logger::shown(envelope.lane()) + " seq " +
                                std::to_string(envelope.seq()) + " is an envelope of " +
                                std::to_string(body.size()) + " bytes, over the " +
                                std::to_string(LaneEnvelope::kMaxSize) +
                                "-byte limit, as an older version sealed some; it is read whole, and the "
                                "lane goes on past it",
                            "in");
  }
  return envelope;
}

}  // namespace

RelayFraming::Writer::Writer(const std::vector<LaneEnvelope>& envelopes)
    : envelopes_(envelopes), size_(batchSize(envelopes)) {}

std::size_t RelayFraming::Writer::read(std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    // A new frame is built only once the previous one has been fully copied out. The break is the
    // only way `filled` ends short of `into`, which marks the end of the batch.
    if (sent_ == frame_.size()) {
      if (next_ == envelopes_.size()) break;
      const Bytes body = envelopes_[next_++].serialise();
      frame_.clear();
      putFixed32(frame_, static_cast<std::uint32_t>(body.size()));
      frame_.insert(frame_.end(), body.begin(), body.end());
      sent_ = 0;
    }
    // A frame may span several `read` calls, and `sent_` keeps the position within it between
    // them.
    const std::size_t n = std::min(frame_.size() - sent_, into.size() - filled);
    std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(sent_), n,
                into.begin() + static_cast<std::ptrdiff_t>(filled));
    sent_ += n;
    filled += n;
  }
  return filled;
}

// `size_` is left as it is, because the list must not change while the writer exists.
void RelayFraming::Writer::rewind() {
  next_ = 0;
  frame_.clear();
  sent_ = 0;
}

std::vector<LaneEnvelope> RelayFraming::decode(ByteView body) {
  std::vector<LaneEnvelope> out;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) throw RelayException("truncated frame header");
    const std::uint32_t length = getFixed32(body, at);
    at += 4;
    // The length is compared with the bytes that remain rather than added to `at`, so a large
    // length cannot overflow the offset.
    if ((length & 0x8000'0000u) != 0 || length > body.size() - at)
      throw RelayException("truncated frame body");
    out.push_back(envelopeIn(body.subspan(at, length)));
    at += length;
  }
  return out;
}

bool RelayFraming::Reader::feed(ByteView piece) {
  while (!piece.empty()) {
    // `need_` is 4 while the header is read, then 4 plus the body length, so only the bytes of the
    // current frame are taken from the piece.
    const std::size_t n = std::min(need_ - frame_.size(), piece.size());
    frame_.insert(frame_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    piece = piece.subspan(n);
    // The piece ran out inside a frame: the bytes already taken wait in `frame_` for the next
    // `feed`.
    if (frame_.size() < need_) return true;
    if (need_ == 4) {
      const std::uint32_t length = getFixed32(frame_);
      if ((length & 0x8000'0000u) != 0) throw RelayException("truncated frame body");
      if (length > LaneEnvelope::kMaxOlderSize) {
        throw OversizedEnvelope("Envelope of " + std::to_string(length) + " bytes exceeds the " +
                                std::to_string(LaneEnvelope::kMaxOlderSize) + "-byte limit");
      }
      need_ = 4 + length;
      // A zero-length body is already whole. Continuing would leave it waiting for bytes that
      // never come, so it falls through and is delivered.
      if (length != 0) continue;
    }
    LaneEnvelope envelope = envelopeIn(ByteView(frame_).subspan(4));
    // The size passed to `take` counts the 4 header bytes as well as the body.
    const std::size_t size = frame_.size();
    frame_.clear();
    need_ = 4;
    // The reader is reset to a frame boundary before `take` runs, so a stop leaves nothing half
    // read.
    if (!take_(std::move(envelope), size)) return false;
  }
  return true;
}

void RelayFraming::Reader::finish() const {
  // An empty `frame_` means the batch ended exactly between frames. `need_` still at 4 means it
  // ended inside a header.
  if (frame_.empty()) return;
  throw RelayException(need_ == 4 ? "truncated frame header" : "truncated frame body");
}

}  // namespace vostrelle::sharing::relay
