#include "models/event_alert.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/test_support.h"

namespace vostrelle::models {
namespace {

EventAlert exact(std::string id, int hour, int minute, std::int32_t daysOffset = 0) {
  return EventAlert(
      {.id = std::move(id), .time = TimeWithDays{LocalTime(hour, minute), daysOffset, std::nullopt}});
}

EventAlert relative(std::string id) {
  return EventAlert({.id = std::move(id),
                     .triggerType = NotificationTriggerType::BEFORE_EVENT,
                     .timeOffset = Duration{-600}});
}

std::vector<std::string> ids(const AlertSet& set) {
  std::vector<std::string> out;
  for (const EventAlert& a : set.iterator()) out.push_back(a.id());
  return out;
}

TEST(EventAlert, ConstructionChecksInOrder) {
  const TimeWithDays at8{LocalTime(8, 0), 0, std::nullopt};
  struct Case {
    EventAlertFields fields;
    const char* message;
  };
  const Case cases[] = {
      {{.id = "a", .time = at8, .triggerType = NotificationTriggerType::AFTER_EVENT},
       "Exact-time alert cannot have triggerType or timeOffsetMinutes"},
      {{.id = "a", .time = at8, .timeOffset = Duration{60}},
       "Exact-time alert cannot have triggerType or timeOffsetMinutes"},
      {{.id = "a",
        .time = at8,
        .triggerType = NotificationTriggerType::AFTER_EVENT,
        .timeOffset = Duration{60}},
       "Exact-time alert cannot have triggerType or timeOffsetMinutes"},
      {{.id = "a"}, "Alert must provide either time (exact) or triggerType (relative)"},
      {{.id = "a", .timeOffset = Duration{60}},
       "Alert must provide either time (exact) or triggerType (relative)"},
      {{.id = "a", .triggerType = NotificationTriggerType::BEFORE_EVENT},
       "Relative alert must include timeOffsetMinutes when triggerType is set"},
      {{.id = "a", .time = at8}, test::kNoError},
      {{.id = "a", .triggerType = NotificationTriggerType::BEFORE_EVENT, .timeOffset = Duration{0}},
       test::kNoError},
  };
  for (const Case& c : cases) EXPECT_EQ(test::errorMessageOf([&] { EventAlert alert(c.fields); }), c.message);
}

TEST(EventAlert, OrderIsMinuteThenId) {
  AlertSet set = makeAlertSet();
  EXPECT_TRUE(set.add(exact("b", 8, 0)));
  EXPECT_TRUE(set.add(exact("a", 8, 0)));
  EXPECT_TRUE(set.add(relative("z")));
  EXPECT_EQ(ids(set), (std::vector<std::string>{"z", "a", "b"}));

  // Same key and id: not added, whatever else differs.
  EXPECT_FALSE(set.add(exact("a", 8, 0)));
  EXPECT_FALSE(set.add(EventAlert({.id = "a",
                                   .title = "other",
                                   .type = EventAlertType::ALARM,
                                   .time = TimeWithDays{LocalTime(8, 0, 59, 5), 0, std::nullopt}})));
  EXPECT_EQ(set.size(), 3);

  // Relative alerts sit among the exact ones at 00:00 of day 0; 23:30 the day before is -30.
  set.add(exact("m", 0, 0));
  set.add(exact("late-yesterday", 23, 30, -1));
  set.add(exact("tomorrow", 0, 1, 1));
  EXPECT_EQ(ids(set), (std::vector<std::string>{"late-yesterday", "m", "z", "a", "b", "tomorrow"}));
}

TEST(EventAlert, KeysOfExtremeDayOffsetsKeepTheirOrder) {
  EXPECT_EQ(alertKey(exact("x", 23, 59, INT32_MAX)), std::int64_t{INT32_MAX} * 1440 + 1439);
  EXPECT_EQ(alertKey(exact("x", 0, 0, INT32_MIN)), std::int64_t{INT32_MIN} * 1440);
  AlertSet set = makeAlertSet();
  set.add(exact("max", 23, 59, INT32_MAX));
  set.add(exact("min", 0, 0, INT32_MIN));
  set.add(relative("zero"));
  EXPECT_EQ(ids(set), (std::vector<std::string>{"min", "zero", "max"}));
}

TEST(EventAlert, IdsCompareByUtf16CodeUnit) {
  // U+FF61 sorts after U+10000 in UTF-16 (0xFF61 > 0xD800) though its UTF-8 bytes sort first.
  AlertSet set = makeAlertSet();
  set.add(relative("\xEF\xBD\xA1"));
  set.add(relative("\xF0\x90\x80\x80"));
  set.add(relative("B"));
  set.add(relative("a"));
  EXPECT_EQ(ids(set), (std::vector<std::string>{"B", "a", "\xF0\x90\x80\x80", "\xEF\xBD\xA1"}));
}

TEST(EventAlert, ActionsAndText) {
  AlertAction open(AlertAction::OpenApp{LaunchApp{"com.example.app", "Example"}});
  AlertAction call(AlertAction::Call{"+43 1 234", "Office"});
  AlertAction link(AlertAction::OpenLink{"https://example.org/m", LinkKind::ZOOM, "Stand-up"});
  EXPECT_EQ((LaunchApp{"com.example.app", "Example"}).toString(),
            "LaunchApp(packageName=com.example.app, label=Example)");
  EXPECT_EQ(open.toString(), "OpenApp(app=LaunchApp(packageName=com.example.app, label=Example))");
  EXPECT_EQ(call.toString(), "Call(number=+43 1 234, name=Office)");
  EXPECT_EQ(link.toString(), "OpenLink(url=https://example.org/m, kind=ZOOM, title=Stand-up)");
  EXPECT_EQ(call, AlertAction(AlertAction::Call{"+43 1 234", "Office"}));
  EXPECT_EQ(std::hash<AlertAction>{}(call),
            std::hash<AlertAction>{}(AlertAction(AlertAction::Call{"+43 1 234", "Office"})));
  EXPECT_NE(call, AlertAction(AlertAction::Call{"+43 1 234", "Home"}));

  AlertRings rings{{"phone", AlertMode::ALARM}, {"watch", AlertMode::OFF}};
  rings.put("phone", AlertMode::NOTIFICATION);  // a repeated key keeps its place
  EventAlert alert({.id = "a1",
                    .title = "Leave",
                    .type = EventAlertType::ALARM,
                    .triggerType = NotificationTriggerType::DURING_EVENT_BEFORE_EVENT_ENDS,
                    .timeOffset = Duration{900},
                    .action = link,
                    .style = AlertDisplayStyle::COUNTDOWN,
                    .rings = rings,
                    .on = false});
  EXPECT_EQ(
      alert.toString(),
      "EventAlert(id=a1, title=Leave, type=ALARM, time=null, triggerType=DURING_EVENT_BEFORE_EVENT_ENDS, "
      "timeOffset=15m, action=OpenLink(url=https://example.org/m, kind=ZOOM, title=Stand-up), "
      "style=COUNTDOWN, rings={phone=NOTIFICATION, watch=OFF}, on=false)");
}

}  // namespace
}  // namespace vostrelle::models
