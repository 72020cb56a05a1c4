// The record of one step of the sharing layer's sync trace, and its JSON form (the wire
// form of a diagnostics log stream). The daemon installs no trace sink; the record exists
// for the layers that build it and for a sink that receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/insertion_ordered.h"
#include "base/json/json.h"
#include "diagnostics/text_form.h"

namespace vostrelle::diagnostics::stream {

struct LogStreamProtocol {
  struct TraceEvent {
    // Iterates in the order in which its builder put the lanes.
    using Lanes = InsertionOrderedMap<std::string, std::string>;

    std::string type = "trace";
    std::string stage;
    std::optional<std::string> series;
    std::optional<std::string> lane;
    std::optional<std::int32_t> seq;
    std::optional<std::string> summary;
    std::optional<bool> hidden;
    std::optional<bool> deleted;
    std::optional<std::string> fieldHash;
    std::optional<std::string> cipherHash;
    std::optional<std::int32_t> size;
    std::optional<std::string> outcome;
    std::optional<std::string> op;
    std::optional<std::string> phase;
    std::optional<std::string> detail;
    std::optional<std::int32_t> attempts;
    std::optional<Lanes> lanes;
    std::int64_t timestamp = 0;

    // Keys in declaration order, "lanes" in its own order. Fields holding their default are
    // left out unless defaults are written, which writes every key with null for absent values.
    json::Json toJson(json::JsonDefaults defaults = json::JsonDefaults::LeaveOut) const;
    // Keys in any order; unknown keys are ignored, a null optional field is absent. Throws
    // ArgumentError for a missing "stage" or "timestamp" (naming them) or a value of the wrong
    // kind (naming the key).
    static TraceEvent fromJson(const json::Json& json);

    std::string toString() const;
    bool operator==(const TraceEvent&) const = default;
  };
};

}  // namespace vostrelle::diagnostics::stream

template <>
struct std::hash<vostrelle::diagnostics::stream::LogStreamProtocol::TraceEvent>
    : vostrelle::diagnostics::TextFormHash<vostrelle::diagnostics::stream::LogStreamProtocol::TraceEvent> {};
