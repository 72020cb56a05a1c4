// Hostile bytes into the Location JSON reader.
#include "models/location.h"
#include "models_json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkJsonRoundTrip<vostrelle::models::Location>(data, size);
}
