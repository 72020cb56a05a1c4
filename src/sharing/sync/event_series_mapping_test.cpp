#include "sharing/sync/event_series_mapping.h"

#include <gtest/gtest.h>

#include <limits>

#include "models/rule_spelling.h"
#include "sharing/sync/mapping_test_support.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
namespace cal = vostrelle::models;
using cal::AlertAction;
using cal::Colour;
using cal::Date;
using cal::Duration;
using cal::EventRelation;
using cal::EventSeries;
using cal::Inheritable;
using cal::LocalTime;
using cal::Visibility;
using models::SharedAlert;
using models::SharedLocation;
using models::SharedTag;

const std::vector<SharedRecordPtr> kNone;

std::shared_ptr<EventSeries> rebuild(const SharedRecord& r) {
  return EventSeriesMapping::rebuildEventSeries(r, kNone, kNone);
}

Fields minimal(Fields extra = {}) {
  Fields fields{{SharedField::TITLE, text("Standup")}, {SharedField::START_DATE, date("2026-03-10")}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

Date day(int y, unsigned m, unsigned d) {
  return Date{y, m, d};
}

std::vector<std::string> ids(const EventSeries::Children& children) {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c->id);
  return out;
}

TEST(EventSeriesMapping, RecordsWithoutTitleOrStartDateOrHiddenMakeNoSeries) {
  struct Case {
    const char* name;
    Fields fields;
    bool makesSeries;
  };
  const Case cases[] = {
      {"title and start date", minimal(), true},
      {"hidden", minimal({{SharedField::HIDDEN, flag(true)}}), false},
      {"hidden false", minimal({{SharedField::HIDDEN, flag(false)}}), true},
      {"hidden as text", minimal({{SharedField::HIDDEN, text("true")}}), true},
      {"no title", {{SharedField::START_DATE, date("2026-03-10")}}, false},
      {"title a number",
       {{SharedField::TITLE, number(1)}, {SharedField::START_DATE, date("2026-03-10")}},
       false},
      {"title cleared",
       {{SharedField::TITLE, std::nullopt}, {SharedField::START_DATE, date("2026-03-10")}},
       false},
      {"no start date", {{SharedField::TITLE, text("t")}}, false},
      {"start date not a date",
       {{SharedField::TITLE, text("t")}, {SharedField::START_DATE, date("2026-02-30")}},
       false},
      {"start date of another kind",
       {{SharedField::TITLE, text("t")}, {SharedField::START_DATE, text("2026-03-10")}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(rebuild(record("e", c.fields)) != nullptr, c.makesSeries) << c.name;
}

TEST(EventSeriesMapping, TitleAndStartDateAloneTakeEveryDefault) {
  auto s = rebuild(record("evt", minimal()));
  ASSERT_NE(s, nullptr);
  const std::string zone = cal::systemTimeZoneId();
  EXPECT_EQ(s->id, "evt");
  EXPECT_EQ(s->title, "Standup");
  EXPECT_EQ(s->startDate, day(2026, 3, 10));
  EXPECT_EQ(s->time, (cal::DateTimeAnchor{day(2026, 3, 10), LocalTime(0, 0), zone}));
  EXPECT_EQ(s->endTime, (cal::DateTimeAnchor{day(2026, 3, 10), LocalTime(1, 0), zone}));
  EXPECT_EQ(s->duration, Duration{3600});
  EXPECT_EQ(s->slug, "");
  EXPECT_EQ(s->dslRule, "");
  EXPECT_EQ(s->eventColour, (cal::ColourLightDark{Colour(180, 83, 9, 255), Colour(100, 46, 5, 255)}));
  EXPECT_EQ(s->location, std::nullopt);
  EXPECT_EQ(s->qualifier, std::nullopt);
  EXPECT_EQ(s->endDate, std::nullopt);
  EXPECT_EQ(s->spanEndDate, std::nullopt);
  EXPECT_EQ(s->occurrenceLimit, std::nullopt);
  EXPECT_EQ(s->kind, cal::CalendarItemKind::Event);
  EXPECT_EQ(s->recurrenceAnchor, cal::RecurrenceAnchor::OnSchedule);
  EXPECT_EQ(s->relation, EventRelation::Standalone);
  EXPECT_EQ(s->viewVisibility, cal::ViewVisibility::defaultVisibility());
  EXPECT_TRUE(s->tags.empty());
  EXPECT_TRUE(s->alerts.empty());
  EXPECT_TRUE(s->excludedVariantIds.empty() && s->onCalendarOf.empty() && s->editableBy.empty());
  EXPECT_FALSE(s->allDay || s->doNotInterrupt || s->draft || s->resolvedEndStale);
  EXPECT_TRUE(s->followsBaseAlerts);
  EXPECT_EQ(s->declaredTime, Inheritable<LocalTime>::set(LocalTime(0, 0)));
  EXPECT_EQ(s->declaredDuration, Inheritable<Duration>::set(Duration{3600}));
  EXPECT_EQ(s->declaredEnd, Inheritable<LocalTime>::inherit());
  EXPECT_EQ(s->innerAnchor, cal::InnerEventAnchor::FixedDate);
  EXPECT_EQ(s->innerAnchorOffsetDays, 0);
  EXPECT_EQ(s->innerAnchorOffsetMinutes, 0);
  EXPECT_TRUE(s->disabledDefaultAlerts.empty());
  EXPECT_TRUE(s->innerEvents().empty() && s->variantEvents().empty());
  EXPECT_EQ(s->outerEventId, std::nullopt);
  EXPECT_EQ(s->resolvedEndDate, std::nullopt);
}

TEST(EventSeriesMapping, FillsEveryFieldItReads) {
  auto s = rebuild(record(
      "evt", minimal({{SharedField::TIME, time("09:15")},
                      {SharedField::DURATION_MINUTES, number(45)},
                      {SharedField::SLUG, text("standup")},
                      {SharedField::COLOUR_LIGHT, text("#102030")},
                      {SharedField::COLOUR_DARK, text("  405060FF ")},
                      {SharedField::END_DATE, date("2026-06-30")},
                      {SharedField::SPAN_END_DATE, date("2026-03-12")},
                      {SharedField::DSL_RULE, text("every MOON(full)")},
                      {SharedField::QUALIFIER, text("q")},
                      {SharedField::LOCATION,
                       SharedValue(SharedValue::Place{SharedLocation{"Room 4", 52.5, 13.4, "4", "2"}})},
                      {SharedField::ALL_DAY, flag(true)},
                      {SharedField::DO_NOT_INTERRUPT, flag(true)},
                      {SharedField::KIND, text("Deadline")},
                      {SharedField::RECURRENCE_ANCHOR, text("AfterCompletion")},
                      {SharedField::EVENT_RELATION, text("GroupBase")},
                      {SharedField::VISIBILITY,
                       SharedValue(SharedValue::Views{{"HIDDEN", "INHERIT", "VISIBLE", "HIDDEN"}})},
                      {SharedField::OCCURRENCE_LIMIT, number(7)},
                      {SharedField::EXCLUDED_VARIANT_IDS, SharedValue(SharedValue::Ids{{"v1", "v2", "v1"}})},
                      {SharedField::ON_CALENDAR_OF, SharedValue(SharedValue::Ids{{"m1"}})},
                      {SharedField::EDITABLE_BY, SharedValue(SharedValue::Ids{{"m2", "m3"}})},
                      {SharedField::PARENT_ID, text("ignored")},
                      {SharedField::RELATION, text("INNER")}})));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->time.userTime, LocalTime(9, 15));
  EXPECT_EQ(s->endTime.userTime, LocalTime(10, 0));
  EXPECT_EQ(s->duration, Duration{2700});
  EXPECT_EQ(s->declaredTime, Inheritable<LocalTime>::set(LocalTime(9, 15)));
  EXPECT_EQ(s->declaredDuration, Inheritable<Duration>::set(Duration{2700}));
  EXPECT_EQ(s->slug, "standup");
  EXPECT_EQ(s->eventColour,
            (cal::ColourLightDark{Colour(0x10, 0x20, 0x30, 255), Colour(0x40, 0x50, 0x60, 255)}));
  EXPECT_EQ(s->endDate, day(2026, 6, 30));
  EXPECT_EQ(s->spanEndDate, day(2026, 3, 12));
  EXPECT_EQ(s->dslRule, cal::rules::RuleSpelling::rewrite("every MOON(full)"));
  EXPECT_NE(s->dslRule, "every MOON(full)");
  EXPECT_EQ(s->qualifier, "q");
  EXPECT_EQ(s->location,
            (cal::Location{"Room 4", 52.5, 13.4, cal::LocationLayer::OTHER, std::nullopt, "4", "2", false}));
  EXPECT_TRUE(s->allDay);
  EXPECT_TRUE(s->doNotInterrupt);
  EXPECT_EQ(s->kind, cal::CalendarItemKind::Deadline);
  EXPECT_EQ(s->recurrenceAnchor, cal::RecurrenceAnchor::AfterCompletion);
  EXPECT_EQ(s->relation, EventRelation::GroupBase);
  EXPECT_EQ(s->viewVisibility, (cal::ViewVisibility{Visibility::HIDDEN, Visibility::INHERIT,
                                                    Visibility::VISIBLE, Visibility::HIDDEN}));
  EXPECT_EQ(s->occurrenceLimit, 7);
  EXPECT_EQ(s->excludedVariantIds.elements(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(s->onCalendarOf.elements(), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(s->editableBy.elements(), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(s->outerEventId, std::nullopt);
}

TEST(EventSeriesMapping, ValuesOfOtherKindsOrUnreadableTakeTheirDefaults) {
  auto s = rebuild(record("evt", minimal({{SharedField::TIME, text("09:15")},
                                          {SharedField::DURATION_MINUTES, text("45")},
                                          {SharedField::SLUG, number(3)},
                                          {SharedField::COLOUR_LIGHT, text("red")},
                                          {SharedField::COLOUR_DARK, date("2026-01-01")},
                                          {SharedField::END_DATE, date("2026-02-30")},
                                          {SharedField::SPAN_END_DATE, text("2026-03-12")},
                                          {SharedField::LOCATION, text("Room 4")},
                                          {SharedField::ALL_DAY, text("true")},
                                          {SharedField::KIND, text("deadline")},
                                          {SharedField::RECURRENCE_ANCHOR, number(1)},
                                          {SharedField::EVENT_RELATION, text("Nope")},
                                          {SharedField::OCCURRENCE_LIMIT, text("7")},
                                          {SharedField::EXCLUDED_VARIANT_IDS, text("v1")},
                                          {SharedField::TAGS, text("t")},
                                          {SharedField::ALERTS, text("a")}})));
  ASSERT_NE(s, nullptr);
  auto defaults = rebuild(record("evt", minimal()));
  EXPECT_EQ(s->time, defaults->time);
  EXPECT_EQ(s->endTime, defaults->endTime);
  EXPECT_EQ(s->duration, defaults->duration);
  EXPECT_EQ(s->slug, "");
  EXPECT_EQ(s->eventColour, EventSeriesMapping::defaultEventColour());
  EXPECT_EQ(s->endDate, std::nullopt);
  EXPECT_EQ(s->spanEndDate, std::nullopt);
  EXPECT_EQ(s->location, std::nullopt);
  EXPECT_FALSE(s->allDay);
  EXPECT_EQ(s->kind, cal::CalendarItemKind::Event);
  EXPECT_EQ(s->recurrenceAnchor, cal::RecurrenceAnchor::OnSchedule);
  EXPECT_EQ(s->relation, EventRelation::Standalone);
  EXPECT_EQ(s->occurrenceLimit, std::nullopt);
  EXPECT_TRUE(s->excludedVariantIds.empty());
  EXPECT_TRUE(s->tags.empty());
  EXPECT_TRUE(s->alerts.empty());
}

TEST(EventSeriesMapping, EndOfTheFirstOccurrence) {
  struct Case {
    std::optional<SharedValue> time;
    std::optional<std::int32_t> minutes;
    Date endDate;
    LocalTime endTime;
  };
  const Case cases[] = {
      {time("23:30"), 90, day(2026, 3, 11), LocalTime(1, 0)},
      {time("00:10"), -30, day(2026, 3, 9), LocalTime(23, 40)},
      {time("00:00"), -1441, day(2026, 3, 8), LocalTime(23, 59)},
      {time("10:00"), 0, day(2026, 3, 10), LocalTime(10, 0)},
      {time("10:00:59"), 1, day(2026, 3, 10), LocalTime(10, 1)},  // seconds of the start do not count
      {time("00:00"), 2880, day(2026, 3, 12), LocalTime(0, 0)},
      // The largest duration that fits in 32-bit seconds, and the first that does not (read
      // as absent: one hour).
      {time("00:00"), 35791394, *Date::fromEpochDay(day(2026, 3, 10).epochDay() + 24855), LocalTime(3, 14)},
      {time("00:00"), 35791395, day(2026, 3, 10), LocalTime(1, 0)},
      {time("00:00"), std::numeric_limits<std::int32_t>::min(), day(2026, 3, 10), LocalTime(1, 0)},
  };
  for (const auto& c : cases) {
    Fields fields = minimal({{SharedField::TIME, c.time}});
    if (c.minutes) fields.emplace_back(SharedField::DURATION_MINUTES, number(*c.minutes));
    auto s = rebuild(record("evt", fields));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->endTime.date, c.endDate) << c.minutes.value_or(0);
    EXPECT_EQ(s->endTime.userTime, c.endTime) << c.minutes.value_or(0);
  }
}

TEST(EventSeriesMapping, StartDateWhoseOccurrenceEndsOutsideTheDateRangeMakesNoSeries) {
  auto at = [](const char* start, const char* t, std::int32_t minutes) {
    return rebuild(record("e", {{SharedField::TITLE, text("t")},
                                {SharedField::START_DATE, date(start)},
                                {SharedField::TIME, time(t)},
                                {SharedField::DURATION_MINUTES, number(minutes)}}));
  };
  EXPECT_NE(at("+32767-12-31", "23:30", 60), nullptr);
  EXPECT_NE(at("+999999999-12-31", "22:00", 60), nullptr);
  EXPECT_EQ(at("+999999999-12-31", "23:30", 60), nullptr);
  EXPECT_NE(at("-999999999-01-01", "01:00", -60), nullptr);
  EXPECT_EQ(at("-999999999-01-01", "00:10", -30), nullptr);
}

TEST(EventSeriesMapping, TagsDropTheReservedIdsAndRepeats) {
  auto tag = [](std::string id, std::string light, std::string dark = "#000000") {
    return SharedTag{std::move(id), "name " + light, std::move(light), std::move(dark)};
  };
  auto s = rebuild(record("evt", minimal({{SharedField::TAGS, SharedValue(SharedValue::Tags{{
                                                                  tag("work", "#112233"),
                                                                  tag("no_tag", "#445566"),
                                                                  tag("inherit", "#445566"),
                                                                  tag("home", "not a colour", "#zzzzzz"),
                                                                  tag("work", "#998877"),
                                                              }})}})));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->tags.size(), 2u);
  EXPECT_EQ(s->tags[0],
            cal::EventTag("work", "name #112233", Colour(0x11, 0x22, 0x33, 255), Colour(0, 0, 0, 255)));
  EXPECT_EQ(s->tags[1].id(), "home");
  EXPECT_EQ(s->tags[1].lightModeColour(), Colour(190, 190, 190, 255));
  EXPECT_EQ(s->tags[1].darkModeColour(), Colour(100, 100, 100, 255));
  EXPECT_EQ(s->tags[1].colourLightDark(),
            (cal::ColourLightDark{Colour(190, 190, 190, 255), Colour(100, 100, 100, 255)}));
  EXPECT_EQ(s->tags[1].defaults(), cal::TagDefaults());
}

TEST(EventSeriesMapping, VisibilityNeedsExactlyOneTextPerView) {
  using V = Visibility;
  struct Case {
    std::vector<std::string> texts;
    cal::ViewVisibility expected;
  };
  const cal::ViewVisibility all = cal::ViewVisibility::defaultVisibility();
  const Case cases[] = {
      {{"HIDDEN", "HIDDEN", "HIDDEN"}, all},
      {{"HIDDEN", "HIDDEN", "HIDDEN", "HIDDEN", "HIDDEN"}, all},
      {{"HIDDEN", "hidden", "INHERIT", "Nope"}, {V::HIDDEN, V::VISIBLE, V::INHERIT, V::VISIBLE}},
  };
  for (const auto& c : cases) {
    auto s = rebuild(
        record("evt", minimal({{SharedField::VISIBILITY, SharedValue(SharedValue::Views{c.texts})}})));
    EXPECT_EQ(s->viewVisibility, c.expected) << c.texts.size();
  }
}

TEST(EventSeriesMapping, InputTimeAndZoneApplyOnlyWithAZoneThatIsNotBlank) {
  struct Case {
    const char* name;
    Fields fields;
    std::optional<LocalTime> inputTime;
    std::optional<std::string> zone, said;
  };
  const Case cases[] = {
      {"no zone", {{SharedField::START_INPUT_TIME, time("08:00")}}, std::nullopt, std::nullopt, std::nullopt},
      {"blank zone",
       {{SharedField::START_INPUT_TIME, time("08:00")}, {SharedField::START_INPUT_TIME_ZONE, text(" \t")}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"zone of another kind",
       {{SharedField::START_INPUT_TIME, time("08:00")}, {SharedField::START_INPUT_TIME_ZONE, number(1)}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"zone without said",
       {{SharedField::START_INPUT_TIME, time("08:00")},
        {SharedField::START_INPUT_TIME_ZONE, text("Asia/Tokyo")}},
       LocalTime(8, 0),
       "Asia/Tokyo",
       "Asia/Tokyo"},
      {"zone with blank said",
       {{SharedField::START_INPUT_TIME_ZONE, text("Asia/Tokyo")},
        {SharedField::START_INPUT_TIME_ZONE_SAID, text(" ")}},
       std::nullopt,
       "Asia/Tokyo",
       "Asia/Tokyo"},
      {"zone and said, unreadable input time",
       {{SharedField::START_INPUT_TIME, time("8am")},
        {SharedField::START_INPUT_TIME_ZONE, text("Asia/Tokyo")},
        {SharedField::START_INPUT_TIME_ZONE_SAID, text("Tokyo")}},
       std::nullopt,
       "Asia/Tokyo",
       "Tokyo"},
  };
  for (const auto& c : cases) {
    auto s = rebuild(record("evt", minimal(c.fields)));
    EXPECT_EQ(s->time.inputTime, c.inputTime) << c.name;
    EXPECT_EQ(s->time.inputTimeZone, c.zone) << c.name;
    EXPECT_EQ(s->time.inputTimeZoneSaid, c.said) << c.name;
    EXPECT_EQ(s->endTime.inputTimeZone, std::nullopt) << c.name;
  }
  auto end = rebuild(record("evt", minimal({{SharedField::END_INPUT_TIME, time("18:00")},
                                            {SharedField::END_INPUT_TIME_ZONE, text("Europe/Paris")}})));
  EXPECT_EQ(end->endTime.inputTime, LocalTime(18, 0));
  EXPECT_EQ(end->endTime.inputTimeZoneSaid, "Europe/Paris");
  EXPECT_EQ(end->time.inputTimeZone, std::nullopt);
}

TEST(EventSeriesMapping, CoDeviceFieldsApplyOnlyWithAnInnerAnchor) {
  const Fields coDevice{{SharedField::DECLARED_TIME, text("inherit")},
                        {SharedField::DECLARED_DURATION, text("30")},
                        {SharedField::DECLARED_END, text("11:00")},
                        {SharedField::INNER_ANCHOR_OFFSET_DAYS, number(-2)},
                        {SharedField::INNER_ANCHOR_OFFSET_MINUTES, number(90)},
                        {SharedField::FOLLOWS_BASE_ALERTS, flag(false)},
                        {SharedField::DISABLED_DEFAULT_ALERTS, text("a;;b; ;c ;a")}};
  auto without = rebuild(record("evt", minimal(coDevice)));
  EXPECT_EQ(without->declaredTime, Inheritable<LocalTime>::set(LocalTime(0, 0)));
  EXPECT_EQ(without->declaredDuration, Inheritable<Duration>::set(Duration{3600}));
  EXPECT_EQ(without->declaredEnd, Inheritable<LocalTime>::inherit());
  EXPECT_EQ(without->innerAnchorOffsetDays, 0);
  EXPECT_TRUE(without->followsBaseAlerts);
  EXPECT_TRUE(without->disabledDefaultAlerts.empty());

  Fields with = minimal(coDevice);
  with.emplace_back(SharedField::INNER_ANCHOR, text("FromEnd"));
  auto s = rebuild(record("evt", with));
  EXPECT_EQ(s->innerAnchor, cal::InnerEventAnchor::FromEnd);
  EXPECT_EQ(s->declaredTime, Inheritable<LocalTime>::inherit());
  EXPECT_EQ(s->declaredDuration, Inheritable<Duration>::set(Duration{1800}));
  EXPECT_EQ(s->declaredEnd, Inheritable<LocalTime>::set(LocalTime(11, 0)));
  EXPECT_EQ(s->innerAnchorOffsetDays, -2);
  EXPECT_EQ(s->innerAnchorOffsetMinutes, 90);
  EXPECT_FALSE(s->followsBaseAlerts);
  EXPECT_EQ(s->disabledDefaultAlerts.elements(), (std::vector<std::string>{"a", "b", "c "}));

  // An anchor of another kind still switches them on; values of other kinds or unreadable ones
  // keep the series' own.
  auto odd = rebuild(record("evt", minimal({{SharedField::INNER_ANCHOR, number(1)},
                                            {SharedField::TIME, time("07:00")},
                                            {SharedField::DECLARED_TIME, text("Inherit")},
                                            {SharedField::DECLARED_DURATION, text("35791395")},
                                            {SharedField::DECLARED_END, number(5)},
                                            {SharedField::INNER_ANCHOR_OFFSET_DAYS, text("3")},
                                            {SharedField::FOLLOWS_BASE_ALERTS, text("true")},
                                            {SharedField::DISABLED_DEFAULT_ALERTS, number(1)}})));
  EXPECT_EQ(odd->innerAnchor, cal::InnerEventAnchor::FixedDate);
  EXPECT_EQ(odd->declaredTime, Inheritable<LocalTime>::set(LocalTime(7, 0)));
  EXPECT_EQ(odd->declaredDuration, Inheritable<Duration>::set(Duration{3600}));
  EXPECT_EQ(odd->declaredEnd, Inheritable<LocalTime>::inherit());
  EXPECT_EQ(odd->innerAnchorOffsetDays, 0);
  EXPECT_FALSE(odd->followsBaseAlerts);
  EXPECT_TRUE(odd->disabledDefaultAlerts.empty());
}

TEST(EventSeriesMapping, ConvertsAlerts) {
  using cal::AlertDisplayStyle;
  using cal::AlertMode;
  using cal::EventAlertType;
  using cal::NotificationTriggerType;
  struct Case {
    const char* name;
    SharedAlert alert;
    bool kept;
  };
  const Case cases[] = {
      {"exact", SharedAlert{.id = "a", .type = "ALARM", .time = "07:30", .daysOffset = -1}, true},
      {"relative",
       SharedAlert{.id = "a", .type = "NOTIFICATION", .triggerType = "BEFORE_EVENT", .offsetMinutes = 10},
       true},
      {"type in another case", SharedAlert{.id = "a", .type = "alarm", .time = "07:30"}, false},
      {"unreadable time", SharedAlert{.id = "a", .type = "ALARM", .time = "7:30"}, false},
      {"no time, no trigger", SharedAlert{.id = "a", .type = "ALARM", .offsetMinutes = 10}, false},
      {"trigger naming no entry",
       SharedAlert{.id = "a", .type = "ALARM", .triggerType = "SOON", .offsetMinutes = 10}, false},
      {"trigger without offset", SharedAlert{.id = "a", .type = "ALARM", .triggerType = "AFTER_EVENT"},
       false},
      {"offset whose seconds do not fit",
       SharedAlert{.id = "a", .type = "ALARM", .triggerType = "AFTER_EVENT", .offsetMinutes = 35791395},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventSeriesMapping::eventAlert(c.alert).has_value(), c.kept) << c.name;
  }

  // An exact alert loses what it says of a relative one.
  auto exact = EventSeriesMapping::eventAlert(
      SharedAlert{.id = "x",
                  .type = "ALARM",
                  .title = "Wake",
                  .time = "07:30",
                  .daysOffset = 2,
                  .triggerType = "BEFORE_EVENT",
                  .offsetMinutes = 5,
                  .displayStyle = "COUNTDOWN",
                  .rings = " ;a=ALARM;b=off;=OFF; =OFF;noequals;a=OFF;c=NOTIFICATION=",
                  .enabled = false});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id(), "x");
  EXPECT_EQ(exact->title(), "Wake");
  EXPECT_EQ(exact->type(), EventAlertType::ALARM);
  EXPECT_EQ(exact->time(), (cal::TimeWithDays{LocalTime(7, 30), 2, std::nullopt}));
  EXPECT_EQ(exact->triggerType(), std::nullopt);
  EXPECT_EQ(exact->timeOffset(), std::nullopt);
  EXPECT_EQ(exact->style(), AlertDisplayStyle::COUNTDOWN);
  EXPECT_EQ(exact->rings(), (cal::AlertRings{{"a", AlertMode::OFF}}));
  EXPECT_FALSE(exact->on());
  EXPECT_EQ(exact->action(), std::nullopt);

  auto relative = EventSeriesMapping::eventAlert(SharedAlert{.id = "r",
                                                             .type = "NOTIFICATION",
                                                             .triggerType = "AFTER_EVENT",
                                                             .offsetMinutes = -15,
                                                             .displayStyle = "Loud"});
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->triggerType(), NotificationTriggerType::AFTER_EVENT);
  EXPECT_EQ(relative->timeOffset(), Duration{-900});
  EXPECT_EQ(relative->style(), AlertDisplayStyle::STANDARD);
  EXPECT_EQ(relative->rings(), std::nullopt);

  // The action: the first of app, call and link that applies.
  struct ActionCase {
    const char* name;
    SharedAlert alert;
    std::optional<AlertAction> expected;
  };
  auto base = [] { return SharedAlert{.id = "a", .type = "ALARM", .time = "08:00"}; };
  auto with = [&](auto change) {
    SharedAlert a = base();
    change(a);
    return a;
  };
  const ActionCase actions[] = {
      {"app", with([](SharedAlert& a) {
         a.launchPackage = "com.x";
         a.callNumber = "+1";
       }),
       AlertAction(AlertAction::OpenApp{{"com.x", ""}})},
      {"app with label", with([](SharedAlert& a) {
         a.launchPackage = "";
         a.launchLabel = "X";
       }),
       AlertAction(AlertAction::OpenApp{{"", "X"}})},
      {"call", with([](SharedAlert& a) {
         a.callNumber = "+1";
         a.callName = "Desk";
         a.joinUrl = "https://j";
       }),
       AlertAction(AlertAction::Call{"+1", "Desk"})},
      {"blank call gives way to the link", with([](SharedAlert& a) {
         a.callNumber = " ";
         a.joinUrl = "https://j";
         a.joinKind = "ZOOM";
         a.linkTitle = "Join";
       }),
       AlertAction(AlertAction::OpenLink{"https://j", cal::LinkKind::ZOOM, "Join"})},
      {"link kind naming no entry", with([](SharedAlert& a) {
         a.joinUrl = "https://j";
         a.joinKind = "zoom";
       }),
       AlertAction(AlertAction::OpenLink{"https://j", cal::LinkKind::OTHER, ""})},
      {"blank link", with([](SharedAlert& a) { a.joinUrl = ""; }), std::nullopt},
  };
  for (const auto& c : actions)
    EXPECT_EQ(EventSeriesMapping::eventAlert(c.alert)->action(), c.expected) << c.name;
}

TEST(EventSeriesMapping, AlertsAreOrderedByMinuteThenIdAndRepeatsDropped) {
  auto exact = [](std::string id, std::string at, std::int32_t days = 0) {
    return SharedAlert{.id = std::move(id), .type = "ALARM", .time = std::move(at), .daysOffset = days};
  };
  auto s = rebuild(record(
      "evt",
      minimal(
          {{SharedField::ALERTS,
            SharedValue(SharedValue::Alerts{{
                exact("b", "09:00"),
                exact("a", "09:00"),
                exact("b", "09:00:30"),  // same minute and id as the first: dropped
                exact("b", "08:00", 1),  // same id, other minute: kept
                exact("z", "23:59", -1),
                SharedAlert{.id = "rel", .type = "ALARM", .triggerType = "BEFORE_EVENT", .offsetMinutes = 5},
                exact("bad", "9:00"),
            }})}})));
  std::vector<std::string> order;
  for (const auto& alert : s->alerts.iterator()) {
    order.push_back(alert.id() + "@" + std::to_string(cal::alertKey(alert)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z@-1", "rel@0", "a@540", "b@540", "b@1920"}));
}

TEST(EventSeriesMapping, ChildrenPointBackToTheirSeries) {
  const SharedRecord base = record("base", minimal());
  auto child = [](std::string id, const char* relation, Fields extra = {}) {
    Fields fields = minimal(extra);
    fields.emplace_back(SharedField::EVENT_RELATION, text(relation));
    return std::make_shared<const SharedRecord>(record(std::move(id), fields));
  };
  const std::vector<SharedRecordPtr> inner{
      child("i1", "Variant"), child("i2", "Standalone"),
      child("i1", "Standalone", {{SharedField::TITLE, text("again")}}),
      child("hidden", "Standalone", {{SharedField::HIDDEN, flag(true)}})};
  const std::vector<SharedRecordPtr> variants{child("v1", "SingleInstanceVariant"), child("v2", "Standalone"),
                                              child("v3", "InnerEvent"), child("v4", "Variant")};
  auto s = EventSeriesMapping::rebuildEventSeries(base, inner, variants);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ids(s->innerEvents()), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(s->innerEvents()[0]->title, "Standup");  // the first of two with one id stays
  for (const auto& c : s->innerEvents()) {
    EXPECT_EQ(c->relation, EventRelation::InnerEvent);
    EXPECT_EQ(c->outerEventId, "base");
    EXPECT_EQ(c->outerEvent(), s);
    EXPECT_EQ(c->baseVariantEvent(), nullptr);
  }
  EXPECT_EQ(ids(s->variantEvents()), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
  const EventRelation expected[] = {EventRelation::SingleInstanceVariant, EventRelation::Variant,
                                    EventRelation::Variant, EventRelation::Variant};
  for (std::size_t i = 0; i < s->variantEvents().size(); ++i) {
    const auto& c = s->variantEvents()[i];
    EXPECT_EQ(c->relation, expected[i]) << c->id;
    EXPECT_EQ(c->outerEventId, "base");
    EXPECT_EQ(c->baseVariantEvent(), s);
    EXPECT_EQ(c->outerEvent(), nullptr);
  }
}

TEST(EventSeriesMapping, StateGivesOneSeriesPerLiveBaseWithItsChildren) {
  auto parent = [](const char* id) { return std::pair{SharedField::PARENT_ID, std::optional(text(id))}; };
  auto rel = [](const char* r) { return std::pair{SharedField::RELATION, std::optional(text(r))}; };
  SyncState state = SyncState::empty().applyAll({
      writeOp("b1", minimal()),
      writeOp("i1", minimal({rel("INNER"), parent("b1")})),
      writeOp("b2", minimal({{SharedField::RELATION, text("base")}})),  // not a relation name: BASE
      writeOp("v1", minimal({rel("VARIANT"), parent("b1")})),
      writeOp("v2", minimal({rel("VARIANT"), parent("b2")})),
      writeOp("i2", minimal({rel("INNER"), {SharedField::PARENT_ID, number(1)}})),
      writeOp("i3", minimal({rel("INNER"), parent("b1")})),
      writeOp("n1", minimal({rel("NOTE"), parent("b1")})),
      writeOp("hidden", minimal({{SharedField::HIDDEN, flag(true)}})),
      writeOp("b3", minimal()),
      writeOp("i4", minimal({rel("INNER"), parent("b3")})),
      writeOp("i5", minimal({rel("INNER"), parent("B1")})),
  });
  state = state.apply(SyncOp{"i3", SharedStamp{9, "a"}, {}, true})
              .apply(SyncOp{"b3", SharedStamp{9, "a"}, {}, true});

  const auto list = EventSeriesMapping::sharedEventSeries(state);
  std::vector<std::string> got;
  for (const auto& s : list) got.push_back(s->id);
  EXPECT_EQ(got, (std::vector<std::string>{"b1", "b2"}));
  // The same children as the state's own lookup gives for each base.
  for (const auto& s : list) {
    std::vector<std::string> inner, variants;
    for (const auto& r : state.children(s->id, SharedRelation::INNER)) inner.push_back(r->id());
    for (const auto& r : state.children(s->id, SharedRelation::VARIANT)) variants.push_back(r->id());
    EXPECT_EQ(ids(s->innerEvents()), inner) << s->id;
    EXPECT_EQ(ids(s->variantEvents()), variants) << s->id;
  }
  EXPECT_EQ(ids(list[0]->innerEvents()), std::vector<std::string>{"i1"});
  EXPECT_EQ(ids(list[0]->variantEvents()), std::vector<std::string>{"v1"});
  EXPECT_EQ(ids(list[1]->variantEvents()), std::vector<std::string>{"v2"});
  EXPECT_TRUE(EventSeriesMapping::sharedEventSeries(SyncState::empty()).empty());
}

}  // namespace
}  // namespace vostrelle::sharing::sync
