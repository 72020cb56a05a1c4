// `SharedAlert`: one alert of an event series or of a tag's defaults, as it travels inside
// shared values. Enumeration names, times and links are carried as text and interpreted only by
// the event mapping; the record checks nothing beyond the JSON shape. Its JSON keys are short
// words, several of which differ from the field names ("at" for `time`, "on" for `enabled`).
// An immutable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync::models {

// Every member has an initialiser so that callers may name only the fields they set.
struct SharedAlert {
  std::string id{};                             // "id", required
  std::string type{};                           // "type", required: ALARM or NOTIFICATION
  std::string title{};                          // "title"
  std::optional<std::string> time{};            // "at": local time of an exact-time alert
  std::int32_t daysOffset = 0;                  // "days": day offset that goes with `time`
  std::optional<std::string> triggerType{};     // "trigger": a relative trigger's name
  std::optional<std::int32_t> offsetMinutes{};  // "offset"
  std::string displayStyle = "STANDARD";        // "style"
  std::optional<std::string> launchPackage{};   // "app"
  std::optional<std::string> launchLabel{};     // "appLabel"
  std::optional<std::string> callNumber{};      // "call"
  std::optional<std::string> callName{};        // "callName"
  std::optional<std::string> joinUrl{};         // "join"
  std::optional<std::string> joinKind{};        // "joinKind"
  std::optional<std::string> linkTitle{};       // "linkTitle"
  std::optional<std::string> rings{};           // "rings": alert modes separated by ";"
  bool enabled = true;                          // "on"

  friend bool operator==(const SharedAlert&, const SharedAlert&) = default;
  std::size_t hash() const;

  // Unlisted keys are skipped; a null is taken only for a nullable field. Fails with ArgumentError.
  static SharedAlert fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

}  // namespace vostrelle::sharing::sync::models
