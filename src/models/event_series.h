// A calendar event series as the sync engine rebuilds it from the calendar's shared records:
// the base event with its repetition, tags and alerts, the inner events and variants it holds,
// and back references from those to it.
//
// Ownership: a series is always held by a shared pointer (create). It owns its inner events
// and variants; their back references (outerEvent, baseVariantEvent) are weak, so the tree
// has no ownership cycle, and a back reference whose series is gone reads as absent instead
// of dangling. Adding refuses a series that already has a holder or that holds this one.
//
// Thread-safety: one thread builds a series; once handed out (as a pointer to const) it and
// everything it holds are read only and may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/insertion_ordered.h"
#include "models/calendar_enums.h"
#include "models/colour.h"
#include "models/date_time_anchor.h"
#include "models/duration.h"
#include "models/event_alert.h"
#include "models/event_tag.h"
#include "models/inheritable.h"
#include "models/iso_dates.h"
#include "models/local_time.h"
#include "models/location.h"
#include "models/tag_defaults.h"
#include "models/view_visibility.h"

namespace vostrelle::models {

// Marks the calendar's event records.
class EventData {
 public:
  virtual ~EventData() = default;

 protected:
  EventData() = default;
};

// The fields that every series is built with; the rest start at their initial values.
struct EventSeriesGiven {
  std::string id{};
  std::string title{};
  std::string slug{};  // empty when the event has none
  DateTimeAnchor time{};
  DateTimeAnchor endTime{};
  std::vector<EventTag> tags{};  // at most one per tag id
  Date startDate{};
  std::optional<Date> endDate{};
  std::optional<Date> spanEndDate{};
  std::string dslRule{};  // empty for an event that does not repeat
  std::optional<std::string> qualifier{};
  Duration duration{};
  std::optional<Location> location{};
  InsertionOrderedSet<std::string> excludedVariantIds{};
  std::optional<std::int32_t> occurrenceLimit{};
  InsertionOrderedSet<std::string> onCalendarOf{};
  InsertionOrderedSet<std::string> editableBy{};
  bool allDay = false;
  bool doNotInterrupt = false;
};

class EventSeries final : public EventData, public std::enable_shared_from_this<EventSeries> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using Children = std::vector<std::shared_ptr<const EventSeries>>;

  // light (180, 83, 9, 255), dark (100, 46, 5, 255)
  static const ColourLightDark& defaultEventColour();

  static std::shared_ptr<EventSeries> create(EventSeriesGiven given);
  EventSeries(Passkey, EventSeriesGiven given);
  EventSeries(const EventSeries&) = delete;
  EventSeries& operator=(const EventSeries&) = delete;

  // Equality and hash look at this field alone, so it cannot change.
  const std::string id;
  std::string title;
  std::string slug;
  ColourLightDark eventColour = defaultEventColour();
  DateTimeAnchor time;
  DateTimeAnchor endTime;
  std::vector<EventTag> tags;
  Date startDate;
  std::optional<Date> endDate;
  std::optional<Date> spanEndDate;
  std::string dslRule;
  std::optional<std::string> qualifier;
  Duration duration;
  std::optional<Location> location;
  EventTasks tasks;
  AlertSet alerts = makeAlertSet();
  InsertionOrderedSet<std::string> excludedVariantIds;
  CalendarItemKind kind = CalendarItemKind::Event;
  EventRelation relation = EventRelation::Standalone;
  std::optional<std::string> outerEventId;
  RecurrenceAnchor recurrenceAnchor = RecurrenceAnchor::OnSchedule;
  InnerEventAnchor innerAnchor = InnerEventAnchor::FixedDate;
  ViewVisibility viewVisibility = ViewVisibility::defaultVisibility();
  InsertionOrderedSet<std::string> disabledDefaultAlerts;
  std::optional<std::int32_t> occurrenceLimit;
  std::optional<Date> resolvedEndDate;  // nothing in this system sets it
  EventAudience audience = EventAudience::inherit();
  InsertionOrderedSet<std::string> onCalendarOf;
  InsertionOrderedSet<std::string> editableBy;
  Inheritable<LocalTime> declaredTime;     // initially Set of the start's time of day
  Inheritable<Duration> declaredDuration;  // initially Set of duration
  Inheritable<LocalTime> declaredEnd = Inheritable<LocalTime>::inherit();
  std::int32_t innerAnchorOffsetDays = 0;
  std::int32_t innerAnchorOffsetMinutes = 0;
  bool allDay;
  bool draft = false;  // nothing in this system sets it
  bool doNotInterrupt;
  bool followsBaseAlerts = true;
  bool resolvedEndStale = false;  // nothing in this system sets it

  // Inner events and variants, one per id, in the order added.
  const Children& innerEvents() const noexcept { return innerEvents_; }
  const Children& variantEvents() const noexcept { return variantEvents_; }

  // Adds an inner event and points it back here: its outerEvent, its relation (InnerEvent)
  // and its outerEventId. False, and no change to either, when a series with the same id is
  // already held. ArgumentError for a null child, a child that another series holds, and this
  // series or one that holds it.
  bool addInnerEvent(const std::shared_ptr<EventSeries>& child);
  // Adds a variant and sets its baseVariantEvent; the variant's relation is the builder's.
  // Same results and refusals as addInnerEvent.
  bool addVariantEvent(const std::shared_ptr<EventSeries>& child);

  // The series that holds this one, or null when there is none (or it no longer exists).
  std::shared_ptr<const EventSeries> outerEvent() const noexcept { return outerEvent_.lock(); }
  std::shared_ptr<const EventSeries> baseVariantEvent() const noexcept { return baseVariantEvent_.lock(); }

  bool operator==(const EventSeries& other) const noexcept { return id == other.id; }

  // One line of text for debugging; a series whose id was already written in the same text
  // appears as "EventSeries(ref=<id>)".
  std::string toDebugString() const;
  std::string toDebugString(std::unordered_set<std::string>& visitedIds) const;
  std::string toString() const { return toDebugString(); }

 private:
  bool adopt(const std::shared_ptr<EventSeries>& child, Children& into);
  const EventSeries* holder() const noexcept;

  Children innerEvents_;
  Children variantEvents_;
  std::weak_ptr<const EventSeries> outerEvent_;
  std::weak_ptr<const EventSeries> baseVariantEvent_;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::EventSeries> {
  std::size_t operator()(const vostrelle::models::EventSeries& s) const noexcept {
    return std::hash<std::string>{}(s.id);
  }
};
