// Hostile lines into the control socket's readers. Each reader must refuse a line with
// ArgumentError or give a record that its writer writes and the reader takes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "daemon/control_records.h"
#include "daemon/trace_event.h"

namespace {

using vostrelle::ArgumentError;
using namespace vostrelle::daemon;
using vostrelle::diagnostics::stream::LogStreamProtocol;

template <typename Record>
void roundTrip(const nlohmann::json& json) {
  Record record;
  try {
    record = Record::fromJson(json);
  } catch (const ArgumentError&) {
    return;
  }
  std::string line = encodeControlLine(record.toJson());
  if (line.find('\n') != std::string::npos) std::abort();
  if (!(Record::fromJson(parseControlLine(line)) == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nlohmann::json json;
  try {
    json = parseControlLine(line);
  } catch (const ArgumentError&) {
    return 0;
  }
  roundTrip<ControlRequest>(json);
  roundTrip<ControlResponse>(json);
  roundTrip<LogStreamProtocol::TraceEvent>(json);
  return 0;
}
