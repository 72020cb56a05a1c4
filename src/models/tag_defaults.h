// What a tag gives the events that carry it, and an event's task list. Every tag and series in
// this calendar holds the all-default (empty) values; the element types are ids and paths.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/insertion_ordered.h"
#include "models/duration.h"
#include "models/local_time.h"
#include "models/location.h"
#include "models/view_visibility.h"

namespace vostrelle::models {

struct TagDefaults {
  std::optional<bool> isAllDay{};
  std::optional<LocalTime> defaultStartTime{};
  std::optional<Duration> defaultDuration{};
  std::optional<std::string> defaultDslRule{};
  std::vector<std::string> alarmNotifications{};             // alert ids
  InsertionOrderedSet<std::string> disabledOverallAlerts{};  // alert ids
  std::optional<ViewVisibility> visibility{};
  std::optional<Location> defaultLocation{};
  InsertionOrderedSet<std::string> excludedMembers{};  // member ids
  std::vector<std::string> defaultNotePaths{};
  std::vector<std::string> defaultLinks{};                                   // link URLs
  InsertionOrderedMap<std::string, std::string> defaultExternalCalendars{};  // calendar id to name

  bool operator==(const TagDefaults&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct EventTasks {
  std::vector<std::string> tasks{};
  std::vector<std::string> groups{};
  bool completesItem = false;

  bool operator==(const EventTasks&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::TagDefaults> {
  std::size_t operator()(const vostrelle::models::TagDefaults& d) const { return d.hash(); }
};

template <>
struct std::hash<vostrelle::models::EventTasks> {
  std::size_t operator()(const vostrelle::models::EventTasks& t) const { return t.hash(); }
};
