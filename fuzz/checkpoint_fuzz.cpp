// Hostile bytes into the checkpoint reader. It must either refuse them with ArgumentError or
// return a checkpoint that the writer writes and the reader takes back unchanged, in both writing
// modes, with the same text the second time round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "sharing/sync/models/state_checkpoint.h"

using vostrelle::ArgumentError;
using vostrelle::sharing::sync::models::JsonDefaults;
using vostrelle::sharing::sync::models::StateCheckpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StateCheckpoint checkpoint;
  try {
    checkpoint = StateCheckpoint::fromJsonText(text);
  } catch (const ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    std::string written = checkpoint.toJsonText(mode);
    StateCheckpoint back = StateCheckpoint::fromJsonText(written);
    if (!(back == checkpoint) || back.hash() != checkpoint.hash() ||
        back.lanes.entries() != checkpoint.lanes.entries()) {
      std::abort();
    }
    if (back.toJsonText(mode) != written) std::abort();
  }
  return 0;
}
