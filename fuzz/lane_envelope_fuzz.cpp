// The lane envelope reader: anything it accepts must serialise back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "kiv/envelope/lane_envelope.h"

using namespace vostrelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const auto envelope = kiv::envelope::LaneEnvelope::deserialise(input);
    if (envelope.serialise() != Bytes(input.begin(), input.end())) std::abort();
  } catch (const ArgumentError&) {
  }
  return 0;
}
