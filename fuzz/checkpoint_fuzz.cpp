// Hostile bytes into the checkpoint reader.
#include "json_round_trip.h"
#include "sharing/sync/models/state_checkpoint.h"

using vostrelle::sharing::sync::models::JsonDefaults;
using vostrelle::sharing::sync::models::StateCheckpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkJsonRoundTrip(
      data, size, [](std::string_view text) { return StateCheckpoint::fromJsonText(text); },
      [](const StateCheckpoint& checkpoint, JsonDefaults mode) { return checkpoint.toJsonText(mode); },
      [](const StateCheckpoint& a, const StateCheckpoint& b) {
        return a == b && a.hash() == b.hash() && a.lanes.entries() == b.lanes.entries();
      });
}
