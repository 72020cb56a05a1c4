// Hostile bytes into the DateTimeAnchor JSON reader.
#include "json_round_trip.h"
#include "models/date_time_anchor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkModelRoundTrip<vostrelle::models::DateTimeAnchor>(data, size);
}
