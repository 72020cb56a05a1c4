// The relay's batch reader: any batch it accepts must frame back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/relay/relay_framing.h"

using namespace vostrelle;
using sharing::relay::RelayFraming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const auto envelopes = RelayFraming::decode(input);
    if (RelayFraming::encode(envelopes) != Bytes(input.begin(), input.end())) std::abort();
  } catch (const sharing::relay::RelayException&) {
  } catch (const ArgumentError&) {
  }
  return 0;
}
