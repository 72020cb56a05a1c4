// The epoch-keys reader never throws; what it accepts must serialise back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kiv/envelope/epoch_keys.h"

using namespace vostrelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto keys = kiv::envelope::EpochKeys::deserialise(input);
  if (keys) {
    const SecretBytes again = keys->serialise();
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  }
  return 0;
}
