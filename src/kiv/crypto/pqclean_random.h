// The random bytes that the post-quantum library draws (it calls PQCLEAN_randombytes). By
// default they come from the operating system; a caller that must reproduce a derivation (key
// generation from a seed, signing with fixed randomness) scripts the exact bytes for the calls
// it makes on its own thread. The library ignores the return value of its generator, so any
// failure, and any draw past the end of a script, aborts the process instead of continuing
// with unset bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace vostrelle::kiv {

// While alive, draws on this thread are served from `script`, in order. Not copyable; scripts
// do not nest.
class ScriptedRandomBytes {
 public:
  explicit ScriptedRandomBytes(ByteView script) noexcept;
  ~ScriptedRandomBytes();
  ScriptedRandomBytes(const ScriptedRandomBytes&) = delete;
  ScriptedRandomBytes& operator=(const ScriptedRandomBytes&) = delete;

  // Bytes of the script not drawn yet.
  std::size_t remaining() const noexcept;
};

}  // namespace vostrelle::kiv
