// Hostile bytes into the record-change reader. It must either refuse them with ArgumentError or
// return a change that the writer writes and the reader takes back unchanged, in both writing
// modes, with the same text the second time round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "sharing/sync/models/shared_record_change.h"

using vostrelle::ArgumentError;
using vostrelle::sharing::sync::models::JsonDefaults;
using vostrelle::sharing::sync::models::SharedRecordChange;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SharedRecordChange change;
  try {
    change = SharedRecordChange::fromJsonText(text);
  } catch (const ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    std::string written = change.toJsonText(mode);
    SharedRecordChange back = SharedRecordChange::fromJsonText(written);
    if (!(back == change) || back.hash() != change.hash() || back.changes.entries() != change.changes.entries()) {
      std::abort();
    }
    if (back.toJsonText(mode) != written) std::abort();
  }
  return 0;
}
