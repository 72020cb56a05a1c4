// The property every JSON record fuzz target checks: hostile text is either refused with
// ArgumentError or read into a record that the writer writes and the reader takes back the
// same, in both writing modes, with the same text the second time round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/json.h"

// `read` takes text to a record; `write` takes a record and a writing mode to text; `same` says
// whether two records are the same in every respect the format keeps (equality, hash, order).
template <class Read, class Write, class Same>
int checkJsonRoundTrip(const std::uint8_t* data, std::size_t size, Read read, Write write, Same same) {
  using vostrelle::json::JsonDefaults;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decltype(read(text)) record;
  try {
    record = read(text);
  } catch (const vostrelle::ArgumentError&) {
    return 0;
  }
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    const std::string written = write(record, mode);
    const auto back = read(written);
    if (!same(back, record)) std::abort();
    if (write(back, mode) != written) std::abort();
  }
  return 0;
}

// The round trip of a calendar-model record: `fromJsonText`, `toJson(mode)`, equality and
// std::hash.
template <class Record>
int checkModelRoundTrip(const std::uint8_t* data, std::size_t size) {
  return checkJsonRoundTrip(
      data, size, [](std::string_view text) { return Record::fromJsonText(text); },
      [](const Record& record, vostrelle::json::JsonDefaults mode) { return record.toJson(mode).dump(); },
      [](const Record& a, const Record& b) {
        return a == b && std::hash<Record>{}(a) == std::hash<Record>{}(b);
      });
}
