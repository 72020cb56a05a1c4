// The device identity reader: anything it accepts must serialise back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "kiv/identity/device_identity.h"
#include "kiv/suite/suite_registry.h"

using namespace vostrelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const auto identity =
        kiv::identity::DeviceIdentity::deserialise(input, kiv::suite::SuiteRegistry::instance());
    if (identity.serialise() != Bytes(input.begin(), input.end())) std::abort();
  } catch (const ArgumentError&) {
  }
  return 0;
}
