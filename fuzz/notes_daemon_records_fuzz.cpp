// Hostile text into the records the notes daemon reads: the configuration comes back the same
// through the application's writer; the key payload is read or refused, never more.
#include "json_round_trip.h"
#include "linked/notes_daemon_protocol.h"
#include "testing/notes_app_records.h"

namespace {

using vostrelle::json::JsonDefaults;
using vostrelle::linked::NotesDaemonConfig;
using vostrelle::linked::NotesDaemonProtocol;

constexpr const auto& format = NotesDaemonProtocol::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkJsonRoundTrip(
      data, size, [](std::string_view text) { return format.decodeConfig(text); },
      [](const NotesDaemonConfig& config, JsonDefaults) {
        return vostrelle::testing::writeNotesConfig(config);
      },
      [](const NotesDaemonConfig& a, const NotesDaemonConfig& b) { return a == b; });
  try {
    const auto key = format.decodeKey(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)key.rootKeyBytes();
  } catch (const vostrelle::ArgumentError&) {
  }
  return 0;
}
