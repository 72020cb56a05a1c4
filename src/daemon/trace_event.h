// The record of one step of the sharing layer's sync trace, and its JSON form (the wire
// form of a diagnostics log stream). The daemon installs no trace sink; the record exists
// for the layers that build it and for a sink that receives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/text_form.h"

namespace vostrelle::diagnostics::stream {

struct LogStreamProtocol {
  struct TraceEvent {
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
    std::optional<std::map<std::string, std::string>> lanes;
    std::int64_t timestamp = 0;

    // Keys in declaration order. Fields holding their default are left out unless
    // writeDefaults is set, which writes every key with null for absent values.
    nlohmann::ordered_json toJson(bool writeDefaults = false) const;
    // Keys in any order; unknown keys are ignored. Throws ArgumentError for a missing
    // "stage" or "timestamp" (naming them) or a value of the wrong kind (naming the key).
    static TraceEvent fromJson(const nlohmann::json& json);

    std::string toString() const;
    bool operator==(const TraceEvent&) const = default;
  };
};

}  // namespace vostrelle::diagnostics::stream

template <>
struct std::hash<vostrelle::diagnostics::stream::LogStreamProtocol::TraceEvent>
    : vostrelle::diagnostics::TextFormHash<vostrelle::diagnostics::stream::LogStreamProtocol::TraceEvent> {};
