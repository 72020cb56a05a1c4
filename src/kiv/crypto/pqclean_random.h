// The random bytes that the post-quantum library draws (it calls PQCLEAN_randombytes). By
// default they come from the operating system; a caller that must reproduce a derivation (key
// generation from a seed, signing with fixed randomness) scripts the exact bytes for the calls
// it makes on its own thread. The library ignores the return value of its generator, so a draw
// that fails (the system source fails, or more is drawn than was scripted) leaves zeros,
// answers -1 and is recorded: the caller watching the draws refuses the result. Nothing here
// ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace vostrelle::kiv {

// While alive, watches the library's draws on this thread, serving them from `script` in
// order when one is given. Not copyable. One per thread at a time: a second one made while
// another is alive takes nothing over and reports failed().
class RandomDraws {
 public:
  // Draws come from the system.
  RandomDraws() noexcept;
  // Draws come from `script`, which must outlive this object.
  explicit RandomDraws(ByteView script) noexcept;
  ~RandomDraws();
  RandomDraws(const RandomDraws&) = delete;
  RandomDraws& operator=(const RandomDraws&) = delete;

  // Bytes of the script not drawn yet.
  std::size_t remaining() const noexcept;
  // Whether any draw failed while this object watched (or it watched nothing, being second).
  bool failed() const noexcept;

 private:
  RandomDraws(ByteView script, bool scripted) noexcept;
  bool second_;
};

}  // namespace vostrelle::kiv
