// Hostile bytes into the Location JSON reader. It must either refuse them with ArgumentError or
// return a place that the writer writes and the reader takes back unchanged, in both writing
// modes, with the same text the second time round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "models/location.h"

using vostrelle::ArgumentError;
using vostrelle::models::JsonDefaults;
using vostrelle::models::Location;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Location location;
  try {
    location = Location::fromJsonText(text);
  } catch (const ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::Omit, JsonDefaults::Write}) {
    std::string written = location.toJson(mode).dump();
    Location back = Location::fromJsonText(written);
    if (!(back == location) || std::hash<Location>{}(back) != std::hash<Location>{}(location)) std::abort();
    if (back.toJson(mode).dump() != written) std::abort();
  }
  return 0;
}
