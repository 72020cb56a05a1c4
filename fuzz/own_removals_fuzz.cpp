// Hostile records of this device's own removals: reading never fails, and what reads formats to
// a text that reads back as the same removals.
#include <cstdlib>

#include "notes/own_removals.h"

using namespace vostrelle::notes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto removals = OwnRemovals::parse(input);
  if (removals && OwnRemovals::parse(OwnRemovals::format(*removals)) != removals) std::abort();
  return 0;
}
