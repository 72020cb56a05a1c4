// The property both calendar-model JSON fuzz targets check: hostile text is either refused with
// ArgumentError or read into a record that the writer writes and the reader takes back
// unchanged, in both writing modes, with the same text the second time round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/json.h"

template <class Record>
int checkJsonRoundTrip(const std::uint8_t* data, std::size_t size) {
  using vostrelle::json::JsonDefaults;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Record record;
  try {
    record = Record::fromJsonText(text);
  } catch (const vostrelle::ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    std::string written = record.toJson(mode).dump();
    Record back = Record::fromJsonText(written);
    if (!(back == record) || std::hash<Record>{}(back) != std::hash<Record>{}(record)) std::abort();
    if (back.toJson(mode).dump() != written) std::abort();
  }
  return 0;
}
