// The wrapped-keys reader: parse and recipientsOrNull must agree, and an accepted blob must
// frame back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "kiv/frame.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/suite/suite_registry.h"

using namespace vostrelle;
using namespace vostrelle::kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto& suite = suite::Suite1::instance();
  // Taken before parse so both readers see the same input: a null result must coincide with parse
  // throwing ArgumentError, and a non-null one must count exactly as many recipients as parse
  // returns copies.
  const auto recipients = membership::WrappedKeys::recipientsOrNull(suite, input);
  try {
    const auto copies = membership::WrappedKeys::parse(suite, input);
    if (!recipients || recipients->size() != copies.size()) std::abort();
    FrameWriter writer;
    for (const auto& copy : copies) {
      // Each copy is framed as member id, KEM ciphertext, then sealed key; the re-framed bytes
      // must equal the input byte for byte.
      writer.putBytes(asBytes(copy.memberId)).putBytes(copy.kemCiphertext).putBytes(copy.sealedKey);
    }
    if (writer.toByteArray() != Bytes(input.begin(), input.end())) std::abort();
  } catch (const ArgumentError&) {
    if (recipients) std::abort();
  }
  return 0;
}
