#include "sharing/relay/relay_framing.h"

#include "base/coding.h"
#include "base/errors.h"
#include "sharing/relay/relay_exception.h"

namespace vostrelle::sharing::relay {

using kiv::envelope::LaneEnvelope;

Bytes RelayFraming::encode(const std::vector<LaneEnvelope>& envelopes) {
  std::vector<Bytes> frames;
  frames.reserve(envelopes.size());
  std::int64_t size = 0;
  for (const LaneEnvelope& e : envelopes) {
    frames.push_back(e.serialise());
    size += 4 + static_cast<std::int64_t>(frames.back().size());
    if (size >= kMaxBatch) throw ArgumentError("A relay batch must stay below 2^31 bytes");
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (const Bytes& frame : frames) {
    putFixed32(out, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

std::vector<LaneEnvelope> RelayFraming::decode(ByteView body) {
  std::vector<LaneEnvelope> out;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) throw RelayException("truncated frame header");
    const std::uint32_t length = getFixed32(body, at);
    at += 4;
    if ((length & 0x8000'0000u) != 0 || length > body.size() - at)
      throw RelayException("truncated frame body");
    out.push_back(LaneEnvelope::deserialise(body.subspan(at, length)));
    at += length;
  }
  return out;
}

}  // namespace vostrelle::sharing::relay
