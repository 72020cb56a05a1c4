// `RelayFraming`: the batch format of lane uploads and fetches. A batch is a plain
// concatenation of frames, without header, count or trailer:
//   frame = length (4 bytes, big-endian, below 2^31) || serialised LaneEnvelope
// Frames follow the order of the list. Stateless.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "kiv/envelope/lane_envelope.h"

namespace vostrelle::sharing::relay {

class RelayFraming {
 public:
  RelayFraming() = delete;
  static constexpr std::int64_t kMaxBatch = std::int64_t{1} << 31;

  // ArgumentError when the batch would reach 2^31 bytes.
  static Bytes encode(const std::vector<kiv::envelope::LaneEnvelope>& envelopes);
  // RelayException "truncated frame header" / "truncated frame body"; an envelope that does not
  // deserialise fails with its own ArgumentError. An empty body is an empty list.
  static std::vector<kiv::envelope::LaneEnvelope> decode(ByteView body);
};

}  // namespace vostrelle::sharing::relay
