// Hostile bytes into the record-change reader.
#include "json_round_trip.h"
#include "sharing/sync/models/shared_record_change.h"

using vostrelle::sharing::sync::models::JsonDefaults;
using vostrelle::sharing::sync::models::SharedRecordChange;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return checkJsonRoundTrip(
      data, size, [](std::string_view text) { return SharedRecordChange::fromJsonText(text); },
      [](const SharedRecordChange& change, JsonDefaults mode) { return change.toJsonText(mode); },
      [](const SharedRecordChange& a, const SharedRecordChange& b) {
        return a == b && a.hash() == b.hash() && a.changes.entries() == b.changes.entries();
      });
}
