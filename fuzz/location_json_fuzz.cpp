// Hostile bytes into the Location JSON reader.
#include "json_round_trip.h"
#include "models/location.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkModelRoundTrip<vostrelle::models::Location>(data, size);
}
