// The payload readers of membership entries. The first byte chooses the reader: the suite
// upgrade payload (which answers nothing for any fault) or the checkpoint payload; whatever
// either accepts must serialise back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "kiv/membership/membership_payloads.h"

using namespace vostrelle;
using namespace vostrelle::kiv::membership;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  const Bytes expected(input.begin(), input.end());
  if (data[0] & 1) {
    const auto payload = SuiteUpgradePayload::parse(input);
    if (payload && payload->serialise() != expected) std::abort();
    return 0;
  }
  try {
    const CheckpointPayload payload = CheckpointPayload::read(input);
    if (payload.serialise() != expected) std::abort();
  } catch (const ArgumentError&) {
  } catch (const IndexError&) {
  }
  return 0;
}
