#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"
#include "models/calendar_enums.h"
#include "models/event_tag.h"
#include "models/inheritable.h"
#include "models/tag_defaults.h"
#include "models/view_visibility.h"

namespace vostrelle::models {
namespace {

template <class E>
std::vector<std::string_view> namesInOrdinalOrder() {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < enumCount<E>(); ++i) {
    auto entry = static_cast<E>(i);
    names.push_back(enumName(entry));
    EXPECT_EQ(enumFromName<E>(enumName(entry)), entry);
  }
  return names;
}

using Names = std::vector<std::string_view>;

TEST(CalendarEnums, NamesAndOrdinals) {
  EXPECT_EQ(namesInOrdinalOrder<CalendarItemKind>(), (Names{"Event", "Reminder", "Deadline", "TimePeriod"}));
  EXPECT_EQ(namesInOrdinalOrder<RecurrenceAnchor>(), (Names{"OnSchedule", "AfterCompletion"}));
  EXPECT_EQ(namesInOrdinalOrder<InnerEventAnchor>(), (Names{"FixedDate", "FromStart", "FromEnd"}));
  EXPECT_EQ(namesInOrdinalOrder<DeltaField>(),
            (Names{"Title", "StartTime", "Duration", "SpanEnd", "Colour", "Place", "AllDay", "Tags", "Alerts",
                   "DefaultAlerts", "DoNotInterrupt"}));
  EXPECT_EQ(namesInOrdinalOrder<EventAlertType>(), (Names{"ALARM", "NOTIFICATION"}));
  EXPECT_EQ(namesInOrdinalOrder<NotificationTriggerType>(),
            (Names{"BEFORE_EVENT", "DURING_EVENT_AFTER_EVENT_STARTS", "DURING_EVENT_BEFORE_EVENT_ENDS",
                   "AFTER_EVENT"}));
  EXPECT_EQ(namesInOrdinalOrder<AlertDisplayStyle>(), (Names{"STANDARD", "STATIC", "COUNTDOWN"}));
  EXPECT_EQ(namesInOrdinalOrder<AlertMode>(), (Names{"OFF", "ALARM", "NOTIFICATION"}));
  EXPECT_EQ(namesInOrdinalOrder<LinkKind>(), (Names{"TEAMS", "ZOOM", "MEET", "OTHER"}));
  EXPECT_EQ(namesInOrdinalOrder<EventRelation>(), (Names{"Standalone", "Variant", "SingleInstanceVariant",
                                                         "InnerEvent", "Continuation", "GroupBase"}));
  EXPECT_EQ(namesInOrdinalOrder<Visibility>(), (Names{"INHERIT", "VISIBLE", "HIDDEN"}));
  EXPECT_EQ(namesInOrdinalOrder<CalendarView>(), (Names{"MONTH", "WEEK", "DAY", "EVENTS"}));

  EXPECT_FALSE(enumFromName<CalendarItemKind>("event"));  // case matters
  EXPECT_THROW(enumName(static_cast<AlertMode>(3)), ArgumentError);
}

TEST(CalendarEnums, LinkKindLabels) {
  EXPECT_EQ(label(LinkKind::TEAMS), "Teams Meeting");
  EXPECT_EQ(label(LinkKind::ZOOM), "Zoom Meeting");
  EXPECT_EQ(label(LinkKind::MEET), "Google Meet");
  EXPECT_FALSE(label(LinkKind::OTHER));
}

TEST(EventTag, TakesItsPairAndDefaultsFromTheColours) {
  Colour light(1, 2, 3, 255), dark(4, 5, 6, 255);
  EventTag tag("work", "Work", light, dark);
  EXPECT_EQ(tag.colourLightDark(), (ColourLightDark{light, dark}));
  EXPECT_EQ(tag.defaults(), TagDefaults{});
  EXPECT_EQ(tag, EventTag("work", "Work", light, dark));
  EXPECT_EQ(std::hash<EventTag>{}(tag), std::hash<EventTag>{}(EventTag("work", "Work", light, dark)));
  EXPECT_NE(tag, EventTag("work", "Work", light, Colour(4, 5, 6, 254)));
  EXPECT_NE(tag, EventTag("work", "Job", light, dark));
}

TEST(EventTag, SharedDefaultTag) {
  const EventTag& tag = EventTag::defaultTag();
  EXPECT_EQ(&tag, &EventTag::defaultTag());
  EXPECT_EQ(tag.id(), "no_tag");
  EXPECT_EQ(tag.name(), "No tag");
  EXPECT_EQ(tag.lightModeColour(), Colour(190, 190, 190, 255));
  EXPECT_EQ(tag.darkModeColour(), Colour(100, 100, 100, 255));
  EXPECT_EQ(tag.defaults(), TagDefaults{});
}

TEST(TagDefaults, AllDefaultValueAndText) {
  TagDefaults defaults;
  EXPECT_EQ(defaults.toString(),
            "TagDefaults(isAllDay=null, defaultStartTime=null, defaultDuration=null, defaultDslRule=null, "
            "alarmNotifications=[], disabledOverallAlerts=[], visibility=null, defaultLocation=null, "
            "excludedMembers=[], defaultNotePaths=[], defaultLinks=[], defaultExternalCalendars={})");
  TagDefaults other;
  other.excludedMembers.add("m1");
  EXPECT_NE(defaults, other);
  EXPECT_EQ(EventTasks{}.toString(), "EventTasks(tasks=[], groups=[], completesItem=false)");
}

TEST(Inheritable, InheritAndSet) {
  auto inherit = Inheritable<Duration>::inherit();
  auto set = Inheritable<Duration>::set(Duration{3600});
  EXPECT_EQ(inherit, Inheritable<Duration>::inherit());
  EXPECT_NE(inherit, set);
  EXPECT_EQ(set, Inheritable<Duration>::set(Duration{3600}));
  EXPECT_NE(set, Inheritable<Duration>::set(Duration{60}));
  EXPECT_EQ(inherit.toString(), "Inherit");
  EXPECT_EQ(set.toString(), "Set(value=1h)");
  EXPECT_EQ(EventAudience::inherit(), EventAudience::inherit());
  EXPECT_EQ(EventAudience::inherit().toString(), "Inherit");
}

TEST(ViewVisibility, SharedDefaultIsVisibleEverywhere) {
  const ViewVisibility& v = ViewVisibility::defaultVisibility();
  EXPECT_EQ(&v, &ViewVisibility::defaultVisibility());
  for (CalendarView view :
       {CalendarView::MONTH, CalendarView::WEEK, CalendarView::DAY, CalendarView::EVENTS}) {
    EXPECT_EQ(v.in(view), Visibility::VISIBLE);
  }
  ViewVisibility hidden{.day = Visibility::HIDDEN};
  EXPECT_EQ(hidden.in(CalendarView::DAY), Visibility::HIDDEN);
  EXPECT_NE(hidden, v);
  EXPECT_EQ(hidden.toString(), "ViewVisibility(month=VISIBLE, week=VISIBLE, day=HIDDEN, events=VISIBLE)");
}

}  // namespace
}  // namespace vostrelle::models
