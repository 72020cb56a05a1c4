// The lane envelope reader, over a borrowed view and over a shared buffer: both must agree,
// and anything accepted must serialise back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/errors.h"
#include "kiv/envelope/lane_envelope.h"

using namespace vostrelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const Bytes expected(input.begin(), input.end());
  bool viewAccepted = false;
  try {
    const auto envelope = kiv::envelope::LaneEnvelope::deserialise(input);
    viewAccepted = true;
    if (envelope.serialise() != expected) std::abort();
  } catch (const ArgumentError&) {
  }
  try {
    const auto envelope = kiv::envelope::LaneEnvelope::deserialise(std::make_shared<const Bytes>(expected));
    if (!viewAccepted || envelope.serialise() != expected) std::abort();
  } catch (const ArgumentError&) {
    if (viewAccepted) std::abort();
  }
  return 0;
}
