// The alarm records the helper shares with the bridge ("alarms.json") and keeps for itself
// ("state.json"), with their JSON rules. Times are seconds since 1970-01-01 UTC as doubles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/insertion_ordered.h"
#include "base/json/json.h"

namespace vostrelle::alarms {

struct Alarm {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  double at = 0;
  std::optional<std::string> tag;

  bool operator==(const Alarm&) const = default;

  // Absent body and tag are left out.
  json::Json toJson() const;
  // Requires "id", "title" (texts) and "at" (any finite number); "body" and "tag" may be
  // missing or null. Unknown keys are ignored. Fails with ArgumentError naming the key.
  static Alarm fromJson(const json::Json& json);
};

// What reading "alarms.json" gave: the readable alarms in list order, how many elements were
// skipped, and the first reason for skipping one (it names a key, never the input's text).
struct AlarmList {
  std::vector<Alarm> alarms;
  std::size_t skipped = 0;
  std::string firstProblem;
};

// A text that is no JSON array reads as the empty list. An element that is not a readable
// alarm is skipped alone, so that one bad entry from the application cannot silence the rest.
AlarmList readAlarmList(std::string_view text);

// The helper's own state: handled alarm ids with the `at` they had, and snoozed copies in the
// order they were snoozed.
struct HelperState {
  InsertionOrderedMap<std::string, double> handled;
  std::vector<Alarm> snoozed;

  bool operator==(const HelperState&) const = default;

  std::string toJsonText() const;
  // Both keys are required; anything unreadable fails with ArgumentError, which the caller
  // treats like a missing file.
  static HelperState fromJsonText(std::string_view text);
};

// The id of a snoozed copy: the part of `id` before its first ".snooze." (all of it when there
// is none), ".snooze." and `at` truncated to whole seconds.
std::string snoozeId(std::string_view id, double at);

}  // namespace vostrelle::alarms
