// The tag records that travel inside shared values: `SharedTag` (a tag and its colours),
// `SharedTagLink` (a link that a tag gives its events) and `SharedTagDefaults` (what a tag gives
// its events). Colours, rules and names are carried as text; the records check nothing beyond
// the JSON shape. Immutable values; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sharing/sync/models/insertion_ordered_map.h"
#include "sharing/sync/models/json_io.h"
#include "sharing/sync/models/shared_alert.h"
#include "sharing/sync/models/shared_location.h"

namespace vostrelle::sharing::sync::models {

// Every key is required.
struct SharedTag {
  std::string id;              // "id"
  std::string name;            // "name"
  std::string lightColourHex;  // "lightColourHex"
  std::string darkColourHex;   // "darkColourHex"

  friend bool operator==(const SharedTag&, const SharedTag&) = default;
  std::size_t hash() const;

  static SharedTag fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

struct SharedTagLink {
  std::string id;              // "id", required
  std::string url;             // "url", required
  std::string kind = "OTHER";  // "kind": a link kind name
  std::string title;           // "title"

  friend bool operator==(const SharedTagLink&, const SharedTagLink&) = default;
  std::size_t hash() const;

  static SharedTagLink fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

// No key is required. A value built without arguments holds exactly the defaults, which is what a
// snapshot tag without defaults holds.
struct SharedTagDefaults {
  using ExternalCalendars = InsertionOrderedMap<std::string, std::optional<std::string>>;

  std::optional<bool> isAllDay;                 // "allDay"
  std::optional<std::string> startTime;         // "start"
  std::optional<std::int32_t> durationMinutes;  // "minutes"
  std::optional<std::string> dslRule;           // "rule"
  std::vector<SharedAlert> alerts;              // "alerts"
  // The one list whose default is null: absent and empty are different values.
  std::optional<std::vector<std::string>> visibility;  // "views"
  std::vector<std::string> disabledOverallAlerts;      // "offOverall"
  std::optional<SharedLocation> location;              // "location"
  std::vector<std::string> excludedMembers;            // "excludedMembers"
  std::vector<std::string> notePaths;                  // "notePaths"
  std::vector<SharedTagLink> links;                    // "links"
  ExternalCalendars externalCalendars;                 // "externalCalendars"

  friend bool operator==(const SharedTagDefaults&, const SharedTagDefaults&) = default;
  std::size_t hash() const;

  static SharedTagDefaults fromJson(const Json& json);
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
};

}  // namespace vostrelle::sharing::sync::models
