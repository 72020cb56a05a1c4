#include "sharing/sync/event_series_mapping.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/white_space.h"
#include "models/event_tag.h"
#include "models/location.h"
#include "models/rule_spelling.h"
#include "models/view_visibility.h"
#include "sharing/sync/co_device_fields.h"
#include "sharing/sync/record_table.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {

using models::SharedAlert;
using vostrelle::models::AlertAction;
using vostrelle::models::AlertDisplayStyle;
using vostrelle::models::AlertMode;
using vostrelle::models::AlertRings;
using vostrelle::models::CalendarItemKind;
using vostrelle::models::Colour;
using vostrelle::models::ColourLightDark;
using vostrelle::models::Date;
using vostrelle::models::DateTimeAnchor;
using vostrelle::models::Duration;
using vostrelle::models::EventAlert;
using vostrelle::models::EventAlertFields;
using vostrelle::models::EventAlertType;
using vostrelle::models::EventRelation;
using vostrelle::models::EventSeries;
using vostrelle::models::EventSeriesGiven;
using vostrelle::models::EventTag;
using vostrelle::models::LinkKind;
using vostrelle::models::LocalTime;
using vostrelle::models::Location;
using vostrelle::models::LocationLayer;
using vostrelle::models::NotificationTriggerType;
using vostrelle::models::RecurrenceAnchor;
using vostrelle::models::ViewVisibility;
using vostrelle::models::Visibility;

namespace {

// Ids come from peers, so sets and maps of them hash under the process's secret key.
struct KeyedHash {
  std::size_t operator()(std::string_view id) const noexcept { return recordIdHash(id); }
};

bool flagOf(const SharedRecord& record, SharedField field) {
  const auto* flag = valueOf<SharedValue::Flag>(record, field);
  return flag != nullptr && flag->value;
}

InsertionOrderedSet<std::string> idSet(const SharedRecord& record, SharedField field) {
  InsertionOrderedSet<std::string> out;
  if (const auto* ids = valueOf<SharedValue::Ids>(record, field)) {
    for (const auto& id : ids->values) out.add(id);
  }
  return out;
}

std::vector<EventTag> tagsOf(const SharedRecord& record) {
  std::vector<EventTag> out;
  const auto* tags = valueOf<SharedValue::Tags>(record, SharedField::TAGS);
  if (tags == nullptr) return out;
  const EventTag& fallback = EventTag::defaultTag();
  std::unordered_set<std::string_view, KeyedHash> seen;
  for (const auto& tag : tags->values) {
    if (tag.id == "no_tag" || tag.id == "inherit" || !seen.insert(tag.id).second) continue;
    out.emplace_back(tag.id, tag.name,
                     Colour::fromHex(tag.lightColourHex).value_or(fallback.lightModeColour()),
                     Colour::fromHex(tag.darkColourHex).value_or(fallback.darkModeColour()));
  }
  return out;
}

std::optional<Location> locationOf(const SharedRecord& record) {
  const auto* place = valueOf<SharedValue::Place>(record, SharedField::LOCATION);
  if (place == nullptr) return std::nullopt;
  const auto& shared = *place->value;
  return Location{shared.displayText, shared.latitude, shared.longitude, LocationLayer::OTHER,
                  std::nullopt,       shared.room,     shared.floor,     false};
}

ViewVisibility visibilityOf(const SharedRecord& record) {
  ViewVisibility out = ViewVisibility::defaultVisibility();
  const auto* views = valueOf<SharedValue::Views>(record, SharedField::VISIBILITY);
  if (views == nullptr ||
      views->values.size() != vostrelle::models::enumCount<vostrelle::models::CalendarView>())
    return out;
  Visibility* targets[] = {&out.month, &out.week, &out.day, &out.events};
  for (std::size_t i = 0; i < views->values.size(); ++i) {
    *targets[i] = EventSeriesMapping::toEnum(&views->values[i], Visibility::VISIBLE);
  }
  return out;
}

// The date `offsetDays` after `date`; none when it falls outside the years a Date holds.
std::optional<Date> plusDays(const Date& date, std::int64_t offsetDays) {
  return Date::fromEpochDay(date.epochDay() + offsetDays);
}

std::optional<AlertRings> ringsOf(const std::optional<std::string>& rings) {
  if (!rings) return std::nullopt;
  AlertRings out;
  for (std::string_view piece : nonBlankPieces(*rings, ';')) {
    // A piece without "=" has an empty key, so it is dropped.
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, equals);
    auto mode = vostrelle::models::enumFromName<AlertMode>(piece.substr(equals + 1));
    if (!isBlank(key) && mode) out.put(std::string(key), *mode);
  }
  return out;
}

std::optional<AlertAction> actionOf(const SharedAlert& alert) {
  if (alert.launchPackage) {
    return AlertAction(AlertAction::OpenApp{{*alert.launchPackage, alert.launchLabel.value_or("")}});
  }
  if (alert.callNumber && !isBlank(*alert.callNumber)) {
    return AlertAction(AlertAction::Call{*alert.callNumber, alert.callName.value_or("")});
  }
  if (alert.joinUrl && !isBlank(*alert.joinUrl)) {
    LinkKind kind = EventSeriesMapping::toEnum(alert.joinKind ? &*alert.joinKind : nullptr, LinkKind::OTHER);
    return AlertAction(AlertAction::OpenLink{*alert.joinUrl, kind, alert.linkTitle.value_or("")});
  }
  return std::nullopt;
}

}  // namespace

const ColourLightDark& EventSeriesMapping::defaultEventColour() {
  return EventSeries::defaultEventColour();
}

std::optional<Date> EventSeriesMapping::localDate(const SharedRecord& record, SharedField field) {
  const auto* date = valueOf<SharedValue::Date>(record, field);
  return date ? vostrelle::models::parseIsoDate(date->isoDate) : std::nullopt;
}

std::optional<LocalTime> EventSeriesMapping::localTime(const SharedRecord& record, SharedField field) {
  const auto* time = valueOf<SharedValue::Time>(record, field);
  return time ? LocalTime::parse(time->isoTime) : std::nullopt;
}

DateTimeAnchor EventSeriesMapping::anchorWithOverride(const SharedRecord& record, const Date& date,
                                                      const LocalTime& time, SharedField inputTimeField,
                                                      SharedField inputZoneField,
                                                      SharedField inputZoneSaidField) {
  return anchorIn(vostrelle::models::systemTimeZoneId(), record, date, time, inputTimeField, inputZoneField,
                  inputZoneSaidField);
}

DateTimeAnchor EventSeriesMapping::anchorIn(const std::string& zoneId, const SharedRecord& record,
                                            const Date& date, const LocalTime& time,
                                            SharedField inputTimeField, SharedField inputZoneField,
                                            SharedField inputZoneSaidField) {
  // What DateTimeAnchor::floating builds, with the zone looked up once per mapping.
  DateTimeAnchor anchor{date, time, zoneId};
  const std::string* zone = textOf(record, inputZoneField);
  if (zone == nullptr || isBlank(*zone)) return anchor;
  const std::string* said = textOf(record, inputZoneSaidField);
  anchor.inputTime = localTime(record, inputTimeField);
  anchor.inputTimeZone = *zone;
  anchor.inputTimeZoneSaid = said != nullptr && !isBlank(*said) ? *said : *zone;
  return anchor;
}

std::optional<EventAlert> EventSeriesMapping::eventAlert(const SharedAlert& alert) {
  auto type = vostrelle::models::enumFromName<EventAlertType>(alert.type);
  if (!type) return std::nullopt;
  EventAlertFields fields;
  fields.id = alert.id;
  fields.title = alert.title;
  fields.type = *type;
  if (alert.time) {
    auto time = LocalTime::parse(*alert.time);
    if (!time) return std::nullopt;
    fields.time = vostrelle::models::TimeWithDays{*time, alert.daysOffset, std::nullopt};
  } else {
    if (alert.triggerType)
      fields.triggerType = vostrelle::models::enumFromName<NotificationTriggerType>(*alert.triggerType);
    // Minutes whose seconds do not fit read as no offset, which the alert then refuses.
    if (alert.offsetMinutes) fields.timeOffset = minutesToDuration(*alert.offsetMinutes);
  }
  fields.action = actionOf(alert);
  fields.style = vostrelle::models::enumFromName<AlertDisplayStyle>(alert.displayStyle)
                     .value_or(AlertDisplayStyle::STANDARD);
  fields.rings = ringsOf(alert.rings);
  fields.on = alert.enabled;
  try {
    return EventAlert(std::move(fields));
  } catch (const ArgumentError&) {
    // Neither exact nor relative, or relative without offset: not an alert this calendar has.
    return std::nullopt;
  }
}

std::shared_ptr<EventSeries> EventSeriesMapping::rebuildEventSeries(
    const SharedRecord& base, const std::vector<SharedRecordPtr>& inner,
    const std::vector<SharedRecordPtr>& variants) {
  return rebuildIn(vostrelle::models::systemTimeZoneId(), base, inner, variants);
}

std::shared_ptr<EventSeries> EventSeriesMapping::rebuildIn(const std::string& zoneId,
                                                           const SharedRecord& record,
                                                           const std::vector<SharedRecordPtr>& inner,
                                                           const std::vector<SharedRecordPtr>& variants) {
  if (flagOf(record, SharedField::HIDDEN)) return nullptr;
  const std::string* title = textOf(record, SharedField::TITLE);
  if (title == nullptr) return nullptr;
  std::optional<Date> startDate = localDate(record, SharedField::START_DATE);
  if (!startDate) return nullptr;

  const LocalTime start = localTime(record, SharedField::TIME).value_or(LocalTime());
  const Duration duration = toDuration(record.number(SharedField::DURATION_MINUTES));

  // The end of the first occurrence, in minutes from the start date's midnight; integer
  // division truncates toward zero, the day is taken by floor.
  const std::int64_t endMinute = std::int64_t{start.hour()} * 60 + start.minute() + duration.seconds / 60;
  std::int64_t endDayOffset = endMinute / 1440;
  if (endMinute % 1440 < 0) --endDayOffset;
  const std::int64_t endMinuteOfDay = endMinute - endDayOffset * 1440;
  const LocalTime end(static_cast<int>(endMinuteOfDay / 60), static_cast<int>(endMinuteOfDay % 60));
  // A start date whose first occurrence ends past the last day a date can hold is unusable.
  std::optional<Date> endDay = plusDays(*startDate, endDayOffset);
  if (!endDay) return nullptr;

  EventSeriesGiven given;
  given.id = record.id();
  given.title = *title;
  given.slug = optionalTextOf(record, SharedField::SLUG).value_or("");
  given.time = anchorIn(zoneId, record, *startDate, start, SharedField::START_INPUT_TIME,
                        SharedField::START_INPUT_TIME_ZONE, SharedField::START_INPUT_TIME_ZONE_SAID);
  given.endTime = anchorIn(zoneId, record, *endDay, end, SharedField::END_INPUT_TIME,
                           SharedField::END_INPUT_TIME_ZONE, SharedField::END_INPUT_TIME_ZONE_SAID);
  given.tags = tagsOf(record);
  given.startDate = *startDate;
  given.endDate = localDate(record, SharedField::END_DATE);
  given.spanEndDate = localDate(record, SharedField::SPAN_END_DATE);
  const std::string* rule = textOf(record, SharedField::DSL_RULE);
  given.dslRule =
      vostrelle::models::rules::RuleSpelling::rewrite(rule ? std::string_view(*rule) : std::string_view());
  given.qualifier = optionalTextOf(record, SharedField::QUALIFIER);
  given.duration = duration;
  given.location = locationOf(record);
  given.excludedVariantIds = idSet(record, SharedField::EXCLUDED_VARIANT_IDS);
  given.occurrenceLimit = record.number(SharedField::OCCURRENCE_LIMIT);
  given.onCalendarOf = idSet(record, SharedField::ON_CALENDAR_OF);
  given.editableBy = idSet(record, SharedField::EDITABLE_BY);
  given.allDay = flagOf(record, SharedField::ALL_DAY);
  given.doNotInterrupt = flagOf(record, SharedField::DO_NOT_INTERRUPT);

  std::shared_ptr<EventSeries> series = EventSeries::create(std::move(given));
  const ColourLightDark& defaults = defaultEventColour();
  auto colour = [&](SharedField field, const Colour& fallback) {
    const std::string* hex = textOf(record, field);
    return (hex ? Colour::fromHex(*hex) : std::nullopt).value_or(fallback);
  };
  series->eventColour = ColourLightDark{colour(SharedField::COLOUR_LIGHT, defaults.lightColour),
                                        colour(SharedField::COLOUR_DARK, defaults.darkColour)};
  series->kind = toEnum(textOf(record, SharedField::KIND), CalendarItemKind::Event);
  series->recurrenceAnchor =
      toEnum(textOf(record, SharedField::RECURRENCE_ANCHOR), RecurrenceAnchor::OnSchedule);
  series->relation = toEnum(textOf(record, SharedField::EVENT_RELATION), EventRelation::Standalone);
  series->viewVisibility = visibilityOf(record);
  series->declaredTime = vostrelle::models::Inheritable<LocalTime>::set(start);
  series->declaredDuration = vostrelle::models::Inheritable<Duration>::set(duration);

  CoDeviceFields::applied(*series, record);

  if (const auto* alerts = valueOf<SharedValue::Alerts>(record, SharedField::ALERTS)) {
    for (const auto& shared : alerts->values) {
      if (auto alert = eventAlert(shared)) series->alerts.add(std::move(*alert));
    }
  }

  static const std::vector<SharedRecordPtr> none;
  for (const auto& child : inner) {
    if (auto c = rebuildIn(zoneId, *child, none, none)) series->addInnerEvent(c);  // sets relation and parent
  }
  for (const auto& child : variants) {
    auto c = rebuildIn(zoneId, *child, none, none);
    if (!c) continue;
    if (c->relation != EventRelation::Variant && c->relation != EventRelation::SingleInstanceVariant) {
      c->relation = EventRelation::Variant;
    }
    c->outerEventId = series->id;
    series->addVariantEvent(c);
  }
  return series;
}

EventSeriesMapping::SeriesList EventSeriesMapping::sharedEventSeries(const SyncState& state) {
  const std::vector<SharedRecordPtr> live = state.records();

  // Children of every parent in one pass, each list in the state's order.
  struct Children {
    std::vector<SharedRecordPtr> inner;
    std::vector<SharedRecordPtr> variants;
  };
  std::unordered_map<std::string_view, Children, KeyedHash> byParent;
  std::vector<const SharedRecord*> bases;
  for (const auto& record : live) {
    const SharedRelation relation = record->relation();
    if (relation == SharedRelation::BASE) {
      bases.push_back(record.get());
      continue;
    }
    if (relation != SharedRelation::INNER && relation != SharedRelation::VARIANT) continue;
    const std::string* parent = textOf(*record, SharedField::PARENT_ID);
    if (parent == nullptr) continue;
    Children& children = byParent[*parent];
    (relation == SharedRelation::INNER ? children.inner : children.variants).push_back(record);
  }

  SeriesList out;
  static const Children noChildren;
  const std::string zoneId = vostrelle::models::systemTimeZoneId();
  for (const SharedRecord* base : bases) {
    auto found = byParent.find(base->id());
    const Children& children = found == byParent.end() ? noChildren : found->second;
    if (auto series = rebuildIn(zoneId, *base, children.inner, children.variants))
      out.push_back(std::move(series));
  }
  return out;
}

}  // namespace vostrelle::sharing::sync
