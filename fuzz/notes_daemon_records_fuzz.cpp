// Hostile text into the notes daemon's three records: the configuration and the status reply
// come back the same through their writer; the key payload is read or refused, never more.
#include "json_round_trip.h"
#include "linked/notes_daemon_protocol.h"

namespace {

using vostrelle::json::JsonDefaults;
using vostrelle::linked::NotesDaemonConfig;
using vostrelle::linked::NotesDaemonProtocol;
using vostrelle::linked::NotesDaemonState;

constexpr const auto& format = NotesDaemonProtocol::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkJsonRoundTrip(
      data, size, [](std::string_view text) { return format.decodeConfig(text); },
      [](const NotesDaemonConfig& config, JsonDefaults) { return format.encode(config); },
      [](const NotesDaemonConfig& a, const NotesDaemonConfig& b) { return a == b; });
  checkJsonRoundTrip(
      data, size, [](std::string_view text) { return format.decodeState(text); },
      [](const NotesDaemonState& state, JsonDefaults) { return format.encode(state); },
      [](const NotesDaemonState& a, const NotesDaemonState& b) { return a == b; });
  try {
    const auto key = format.decodeKey(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)key.rootKeyBytes();
  } catch (const vostrelle::ArgumentError&) {
  }
  return 0;
}
