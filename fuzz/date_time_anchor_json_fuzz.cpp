// Hostile bytes into the DateTimeAnchor JSON reader.
#include "models/date_time_anchor.h"
#include "models_json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkJsonRoundTrip<vostrelle::models::DateTimeAnchor>(data, size);
}
