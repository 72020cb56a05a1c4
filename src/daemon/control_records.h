// The records of the control socket: one ControlRequest per line from the client, one
// ControlResponse per line back, with the DaemonStatus of "status", "pause" and "resume".
// JSON is written compactly in field order, optional fields only when present (so the
// constant "protocol" 1 is never written); readers check every kind themselves, ignore
// unknown keys and refuse a missing required key or a wrongly typed value with ArgumentError.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "diagnostics/text_form.h"

namespace vostrelle::daemon {

struct ControlOp {
  static constexpr std::string_view status = "status";
  static constexpr std::string_view run = "run";
  static constexpr std::string_view pause = "pause";
  static constexpr std::string_view resume = "resume";
  static constexpr std::string_view stop = "stop";
  static const std::set<std::string, std::less<>>& all();
};

struct ControlRequest {
  std::string op;
  std::optional<std::string> job;
  std::optional<std::string> payload;

  json::Json toJson() const;
  static ControlRequest fromJson(const json::Json& json);
  std::string toString() const;
  bool operator==(const ControlRequest&) const = default;
};

struct JobStatus {
  std::string name;
  bool running = false;
  std::int32_t runs = 0;
  std::int32_t failures = 0;
  std::optional<std::int64_t> lastStartedAtMillis;
  std::optional<std::int64_t> lastFinishedAtMillis;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> nextRunAtMillis;

  json::Json toJson() const;
  static JobStatus fromJson(const json::Json& json);
  std::string toString() const;
  bool operator==(const JobStatus&) const = default;
};

struct DaemonStatus {
  std::string id;
  std::string displayName;
  std::int32_t pid = 0;
  std::int64_t startedAtMillis = 0;
  bool paused = false;
  std::vector<JobStatus> jobs;
  std::int32_t protocol = 1;

  json::Json toJson() const;
  static DaemonStatus fromJson(const json::Json& json);
  std::string toString() const;
  bool operator==(const DaemonStatus&) const = default;
};

struct ControlResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<DaemonStatus> status;
  std::optional<std::string> payload;

  json::Json toJson() const;
  static ControlResponse fromJson(const json::Json& json);
  std::string toString() const;
  bool operator==(const ControlResponse&) const = default;
};

// The compact one-line text of a record (no line feed); malformed UTF-8 cannot reach it.
std::string encodeControlLine(const json::Json& json);
// Parses one line; throws ArgumentError when it is not JSON or nests too deeply.
json::Json parseControlLine(std::string_view line);

}  // namespace vostrelle::daemon

template <>
struct std::hash<vostrelle::daemon::ControlRequest>
    : vostrelle::diagnostics::TextFormHash<vostrelle::daemon::ControlRequest> {};
template <>
struct std::hash<vostrelle::daemon::JobStatus>
    : vostrelle::diagnostics::TextFormHash<vostrelle::daemon::JobStatus> {};
template <>
struct std::hash<vostrelle::daemon::DaemonStatus>
    : vostrelle::diagnostics::TextFormHash<vostrelle::daemon::DaemonStatus> {};
template <>
struct std::hash<vostrelle::daemon::ControlResponse>
    : vostrelle::diagnostics::TextFormHash<vostrelle::daemon::ControlResponse> {};
