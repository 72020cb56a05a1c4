// The JSON answers of the relay: the state document, lane summaries, cursors and the doorbell.
// The first byte picks the reader; the rest is the answer. Refusals are argument errors only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "sharing/relay/http_relay_client.h"
#include "sharing/relay/relay_records.h"

using namespace vostrelle;
using sharing::relay::HttpRelayClient;
using sharing::relay::RelayState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        const auto state = RelayState::read(text);
        if (state && !(*state == *state)) std::abort();
        break;
      }
      case 1:
        HttpRelayClient::parseSummaries(json::parseJson(text, "summaries"));
        break;
      case 2:
        HttpRelayClient::parseCursors(json::parseJson(text, "cursors"));
        break;
      default:
        HttpRelayClient::parseDoorbell(text);
        break;
    }
  } catch (const ArgumentError&) {
  }
  return 0;
}
