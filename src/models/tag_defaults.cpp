#include "models/tag_defaults.h"

#include "models/value_text.h"

namespace vostrelle::models {

namespace {

std::string same(const std::string& s) {
  return s;
}

}  // namespace

std::string TagDefaults::toString() const {
  std::string calendars = "{";
  bool first = true;
  for (const auto& [id, name] : defaultExternalCalendars) {
    if (!first) calendars += ", ";
    first = false;
    calendars += id + "=" + name;
  }
  calendars += "}";
  return "TagDefaults(isAllDay=" + optionalText(isAllDay, boolText) + ", defaultStartTime=" +
         optionalText(defaultStartTime, [](const LocalTime& t) { return t.toString(); }) +
         ", defaultDuration=" +
         optionalText(defaultDuration, [](const Duration& d) { return d.toString(); }) +
         ", defaultDslRule=" + optionalText(defaultDslRule, same) +
         ", alarmNotifications=" + listText(alarmNotifications, same) +
         ", disabledOverallAlerts=" + listText(disabledOverallAlerts, same) +
         ", visibility=" + optionalText(visibility, [](const ViewVisibility& v) { return v.toString(); }) +
         ", defaultLocation=" +
         optionalText(defaultLocation, [](const Location& l) { return l.toString(); }) +
         ", excludedMembers=" + listText(excludedMembers, same) +
         ", defaultNotePaths=" + listText(defaultNotePaths, same) +
         ", defaultLinks=" + listText(defaultLinks, same) + ", defaultExternalCalendars=" + calendars + ")";
}

std::size_t TagDefaults::hash() const {
  return hashAll(isAllDay, defaultStartTime, defaultDuration, defaultDslRule, alarmNotifications,
                 disabledOverallAlerts, visibility, defaultLocation, excludedMembers, defaultNotePaths,
                 defaultLinks, defaultExternalCalendars);
}

std::string EventTasks::toString() const {
  return "EventTasks(tasks=" + listText(tasks, same) + ", groups=" + listText(groups, same) +
         ", completesItem=" + boolText(completesItem) + ")";
}

std::size_t EventTasks::hash() const {
  return hashAll(tasks, groups, completesItem);
}

}  // namespace vostrelle::models
