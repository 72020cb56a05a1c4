// The membership log reader, then the verification walk over whatever it accepts: the reader
// must round-trip exactly, and the walk must answer a verdict, never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "kiv/membership/membership_log.h"

using namespace vostrelle;
using namespace vostrelle::kiv::membership;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const MembershipLog log = MembershipLog::deserialise(input);
    if (log.serialise() != Bytes(input.begin(), input.end())) std::abort();
    const auto walked = log.strictWalk(kiv::provider());
    if (isValid(walked.verification) && walked.state == nullptr) std::abort();
  } catch (const ArgumentError&) {
  }
  return 0;
}
