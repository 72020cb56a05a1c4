// Hostile bytes into the DateTimeAnchor JSON reader. It must either refuse them with
// ArgumentError or return an anchor that the writer writes and the reader takes back
// unchanged, in both writing modes, with the same text the second time round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "models/date_time_anchor.h"

using vostrelle::ArgumentError;
using vostrelle::models::DateTimeAnchor;
using vostrelle::models::JsonDefaults;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DateTimeAnchor anchor;
  try {
    anchor = DateTimeAnchor::fromJsonText(text);
  } catch (const ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::Omit, JsonDefaults::Write}) {
    std::string written = anchor.toJson(mode).dump();
    DateTimeAnchor back = DateTimeAnchor::fromJsonText(written);
    if (!(back == anchor) || back.hash() != anchor.hash()) std::abort();
    if (back.toJson(mode).dump() != written) std::abort();
  }
  return 0;
}
