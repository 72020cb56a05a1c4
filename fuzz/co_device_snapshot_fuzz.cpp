// The co-device snapshot reader refuses a document only with ArgumentError, whatever the bytes;
// what it accepts decodes the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "sharing/snapshot/co_device_snapshot.h"

using namespace vostrelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const auto snapshot = sharing::snapshot::CoDeviceSnapshotCodec::decode(input);
    if (!(sharing::snapshot::CoDeviceSnapshotCodec::decode(input) == snapshot)) std::abort();
  } catch (const ArgumentError&) {
  }
  return 0;
}
