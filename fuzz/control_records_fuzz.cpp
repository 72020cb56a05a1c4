// Hostile lines into the control socket's readers and the trace record's. Control records have
// one written form, whatever the mode; a written control line never holds a line feed.
#include "daemon/control_records.h"
#include "json_round_trip.h"
#include "logging/trace_event.h"

namespace {

using namespace vostrelle::daemon;
using vostrelle::diagnostics::stream::LogStreamProtocol;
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
  using TraceEvent = LogStreamProtocol::TraceEvent;
  controlRoundTrip<ControlRequest>(data, size);
  controlRoundTrip<ControlResponse>(data, size);
  checkJsonRoundTrip(
      data, size, [](std::string_view line) { return TraceEvent::fromJson(parseControlLine(line)); },
      [](const TraceEvent& event, JsonDefaults mode) { return encodeControlLine(event.toJson(mode)); },
      [](const TraceEvent& a, const TraceEvent& b) {
        return a == b && a.lanes == b.lanes && (!a.lanes || a.lanes->entries() == b.lanes->entries());
      });
  return 0;
}
