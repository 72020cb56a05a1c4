// Drives the frame reader with hostile input: the first byte picks the limits, the rest is read
// as a mix of frames and raw bytes. Every field must come back inside the input, within its
// limit, and strict UTF-8 decoding must agree with the base library's well-formedness test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "base/utf8.h"
#include "kiv/frame.h"

using namespace vostrelle;
using namespace vostrelle::kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int32_t limits[] = {0, 1, 2, 4, 10, 32, 1024, kUnboundedField};
  const std::uint8_t program = data[0];
  FrameReader reader(ByteView(data + 1, size - 1));
  try {
    for (int step = 0; reader.remaining() > 0; ++step) {
      if ((program >> (step % 8)) & 1) {
        const int b = reader.readByte();
        if (b < 0 || b > 255) std::abort();
        continue;
      }
      const std::size_t before = reader.remaining();
      const std::int32_t limit = limits[(program + step) % 8];
      const Bytes field = reader.readBytes(limit);
      if (field.size() > static_cast<std::size_t>(limit) || field.size() + 4 != before - reader.remaining()) {
        std::abort();
      }
      bool strict = true;
      try {
        decodeUtf8Strict(field);
      } catch (const ArgumentError&) {
        strict = false;
      }
      if (strict != isWellFormedUtf8(asText(field))) std::abort();
    }
    reader.requireEnd();
  } catch (const ArgumentError&) {
  }
  return 0;
}
