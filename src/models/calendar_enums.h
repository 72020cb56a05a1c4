// The enumerations of the calendar's vocabulary. Each is named in text by its entries' exact
// names (enumName / enumFromName); ordinals follow declaration order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "models/enum_names.h"

namespace vostrelle::models {

enum class CalendarItemKind { Event, Reminder, Deadline, TimePeriod };
enum class RecurrenceAnchor { OnSchedule, AfterCompletion };
enum class InnerEventAnchor { FixedDate, FromStart, FromEnd };
enum class DeltaField {
  Title,
  StartTime,
  Duration,
  SpanEnd,
  Colour,
  Place,
  AllDay,
  Tags,
  Alerts,
  DefaultAlerts,
  DoNotInterrupt
};
enum class EventAlertType { ALARM, NOTIFICATION };
enum class NotificationTriggerType {
  BEFORE_EVENT,
  DURING_EVENT_AFTER_EVENT_STARTS,
  DURING_EVENT_BEFORE_EVENT_ENDS,
  AFTER_EVENT
};
enum class AlertDisplayStyle { STANDARD, STATIC, COUNTDOWN };
enum class AlertMode { OFF, ALARM, NOTIFICATION };
enum class LinkKind { TEAMS, ZOOM, MEET, OTHER };
enum class EventRelation { Standalone, Variant, SingleInstanceVariant, InnerEvent, Continuation, GroupBase };
enum class Visibility { INHERIT, VISIBLE, HIDDEN };
enum class CalendarView { MONTH, WEEK, DAY, EVENTS };

// The meeting service's display text; none for OTHER.
std::optional<std::string_view> label(LinkKind kind);

template <>
struct EnumNames<CalendarItemKind> {
  static constexpr std::array<std::string_view, 4> names = {"Event", "Reminder", "Deadline", "TimePeriod"};
};
template <>
struct EnumNames<RecurrenceAnchor> {
  static constexpr std::array<std::string_view, 2> names = {"OnSchedule", "AfterCompletion"};
};
template <>
struct EnumNames<InnerEventAnchor> {
  static constexpr std::array<std::string_view, 3> names = {"FixedDate", "FromStart", "FromEnd"};
};
template <>
struct EnumNames<DeltaField> {
  static constexpr std::array<std::string_view, 11> names = {
      "Title",  "StartTime", "Duration", "SpanEnd",       "Colour",        "Place",
      "AllDay", "Tags",      "Alerts",   "DefaultAlerts", "DoNotInterrupt"};
};
template <>
struct EnumNames<EventAlertType> {
  static constexpr std::array<std::string_view, 2> names = {"ALARM", "NOTIFICATION"};
};
template <>
struct EnumNames<NotificationTriggerType> {
  static constexpr std::array<std::string_view, 4> names = {"BEFORE_EVENT", "DURING_EVENT_AFTER_EVENT_STARTS",
                                                            "DURING_EVENT_BEFORE_EVENT_ENDS", "AFTER_EVENT"};
};
template <>
struct EnumNames<AlertDisplayStyle> {
  static constexpr std::array<std::string_view, 3> names = {"STANDARD", "STATIC", "COUNTDOWN"};
};
template <>
struct EnumNames<AlertMode> {
  static constexpr std::array<std::string_view, 3> names = {"OFF", "ALARM", "NOTIFICATION"};
};
template <>
struct EnumNames<LinkKind> {
  static constexpr std::array<std::string_view, 4> names = {"TEAMS", "ZOOM", "MEET", "OTHER"};
};
template <>
struct EnumNames<EventRelation> {
  static constexpr std::array<std::string_view, 6> names = {
      "Standalone", "Variant", "SingleInstanceVariant", "InnerEvent", "Continuation", "GroupBase"};
};
template <>
struct EnumNames<Visibility> {
  static constexpr std::array<std::string_view, 3> names = {"INHERIT", "VISIBLE", "HIDDEN"};
};
template <>
struct EnumNames<CalendarView> {
  static constexpr std::array<std::string_view, 4> names = {"MONTH", "WEEK", "DAY", "EVENTS"};
};

}  // namespace vostrelle::models
