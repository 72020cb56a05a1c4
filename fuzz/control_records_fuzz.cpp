// Hostile lines into the control socket's readers. Control records have one written form,
// whatever the mode; a written control line never holds a line feed.
#include "daemon/control_records.h"
#include "json_round_trip.h"

namespace {

using namespace vostrelle::daemon;
using vostrelle::json::JsonDefaults;

template <typename Record>
void controlRoundTrip(const std::uint8_t* data, std::size_t size) {
  checkJsonRoundTrip(
      data, size, [](std::string_view line) { return Record::fromJson(parseControlLine(line)); },
      [](const Record& record, JsonDefaults) {
        std::string line = encodeControlLine(record.toJson());
        if (line.find('\n') != std::string::npos) std::abort();
        return line;
      },
      [](const Record& a, const Record& b) { return a == b; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  controlRoundTrip<ControlRequest>(data, size);
  controlRoundTrip<ControlResponse>(data, size);
  return 0;
}
