#include "bridge/calendar.h"

#include <gtest/gtest.h>
#include <libecal/libecal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "base/json/json_parser.h"
#include "base/test_support.h"
#include "bridge/dbus.h"
#include "bridge/session_bus.h"

namespace vostrelle::bridge {
namespace {

// Each test runs in its own process (as CTest runs them), because the library keeps the one
// source registry it first connected to.
class CalendarStore : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useScratchHome(scratch_.path());
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    setDbusTimeout(std::chrono::seconds(20));
  }

  void startStore() {
    bus_.emplace(
        scratch_ / "bus",
        std::vector<test::BusService>{
            {"org.gnome.evolution.dataserver.Sources5", "/usr/libexec/evolution-source-registry"},
            {"org.gnome.evolution.dataserver.Calendar8", "/usr/libexec/evolution-calendar-factory -b 0"},
            {"org.gnome.evolution.dataserver.AddressBook10",
             "/usr/libexec/evolution-addressbook-factory -b 0"}});
    sources_.reset(e_source_registry_new_sync(nullptr, nullptr));
    ASSERT_TRUE(sources_);
    GObjectPtr<ESource> personal(e_source_registry_ref_builtin_calendar(sources_.get()));
    ASSERT_TRUE(personal);
    GError* error = nullptr;
    EClient* client = e_cal_client_connect_sync(personal.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                static_cast<guint32>(-1), nullptr, &error);
    ASSERT_TRUE(client) << takeErrorMessage(error);
    client_.reset(E_CAL_CLIENT(client));
    GObjectPtr<ICalTimezone> berlin(
        i_cal_timezone_copy(i_cal_timezone_get_builtin_timezone("Europe/Berlin")));
    ASSERT_TRUE(e_cal_client_add_timezone_sync(client_.get(), berlin.get(), nullptr, &error))
        << takeErrorMessage(error);
  }

  void add(const std::string& event) {
    GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(event.c_str()));
    ASSERT_TRUE(component) << event;
    GError* error = nullptr;
    gchar* uid = nullptr;
    ASSERT_TRUE(e_cal_client_create_object_sync(client_.get(), component.get(), E_CAL_OPERATION_FLAG_NONE,
                                                &uid, nullptr, &error))
        << takeErrorMessage(error);
    g_free(uid);
  }

  // The events of a range by id, each as compact JSON text.
  std::map<std::string, std::string> events(double from, double to) {
    std::optional<std::string> text = calendarEvents(from, to);
    EXPECT_TRUE(text);
    std::map<std::string, std::string> out;
    if (!text) return out;
    json::Json list = json::parseJson(*text, "events");
    for (const json::Json& event : list) out[event.at("id").get<std::string>()] = event.dump();
    return out;
  }

  test::ScratchDirectory scratch_;
  std::optional<test::PrivateSessionBus> bus_;
  GObjectPtr<ESourceRegistry> sources_;
  GObjectPtr<ECalClient> client_;
};

const char kWeekly[] = R"(BEGIN:VEVENT
UID:weekly
SUMMARY:Team meeting
DTSTART;TZID=Europe/Berlin:20260105T100000
DTEND;TZID=Europe/Berlin:20260105T110000
RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO
LOCATION:
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:soon
TRIGGER:-PT15M
END:VALARM
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:very soon
TRIGGER:-PT90S
END:VALARM
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:fixed
TRIGGER;VALUE=DATE-TIME:20260101T090000Z
END:VALARM
END:VEVENT)";

const char kUntil[] = R"(BEGIN:VEVENT
UID:daily
SUMMARY:Stand-up
DTSTART:20260106T120000Z
DTEND:20260106T130000Z
RRULE:FREQ=DAILY;UNTIL=20260110T000000Z;WKST=SU
END:VEVENT)";

const char kAllDay[] = R"(BEGIN:VEVENT
UID:holiday
SUMMARY:Holiday
DTSTART;VALUE=DATE:20260107
DTEND;VALUE=DATE:20260108
LOCATION:Office
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:after the end
TRIGGER;RELATED=END:PT1H
END:VALARM
END:VEVENT)";

TEST_F(CalendarStore, ExportsEachEventOnceWithItsEarliestOccurrenceInTheRange) {
  startStore();
  EXPECT_EQ(calendarStatus(), 1);
  EXPECT_EQ(requestCalendarAccess(), 1);
  add(kWeekly);
  add(kUntil);
  add(kAllDay);

  std::map<std::string, std::string> found = events(1767484800, 1770595200);  // 4 January to 9 February 2026
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found["weekly"],
            R"({"id":"weekly","title":"Team meeting","allDay":false,"start":1767603600.0,"end":1767607200.0,)"
            R"("calendar":"Personal","timeZone":"Europe/Berlin","rule":{"frequency":1,"interval":1,)"
            R"("firstDayOfWeek":0,"daysOfWeek":[{"day":2,"week":0}],"count":10},)"
            R"("alarms":[{"offsetMinutes":-15},{"offsetMinutes":-1}]})");
  EXPECT_EQ(found["daily"],
            R"({"id":"daily","title":"Stand-up","allDay":false,"start":1767700800.0,"end":1767704400.0,)"
            R"("calendar":"Personal","timeZone":"UTC","rule":{"frequency":0,"interval":1,"firstDayOfWeek":1,)"
            R"("until":1768003200.0},"alarms":[]})");
  EXPECT_EQ(found["holiday"],
            R"({"id":"holiday","title":"Holiday","allDay":true,"start":1767744000.0,"end":1767830400.0,)"
            R"("calendar":"Personal","location":"Office","alarms":[{"offsetMinutes":1500}]})");

  // From 13 January the weekly meeting's earliest occurrence is the one of the 19th.
  found = events(1768262400, 1770595200);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_NE(found["weekly"].find(R"("start":1768813200.0,"end":1768816800.0)"), std::string::npos);

  EXPECT_EQ(calendarEvents(1893456000, 1896134400), "[]");
  EXPECT_EQ(calendarEvents(1896134400, 1893456000), "[]");
}

const char kFloating[] = R"(BEGIN:VEVENT
UID:morning
SUMMARY:Floating
DTSTART:20260115T090000
DTEND:20260115T100000
END:VEVENT)";

const char kLateFloating[] = R"(BEGIN:VEVENT
UID:late
SUMMARY:Late
DTSTART:20260120T233000
DTEND:20260121T000000
END:VEVENT)";

const char kSummerFloating[] = R"(BEGIN:VEVENT
UID:summer
SUMMARY:Summer
DTSTART:20260715T090000
DTEND:20260715T100000
END:VEVENT)";

// Floating times and dates have no zone of their own: they are read in the local zone, whether
// $TZ names it in the zone database or spells it out as a rule that no database names (and the
// store cannot name it either), and they get no "timeZone".
TEST_F(CalendarStore, FloatingTimesAndDatesAreReadInTheLocalZone) {
  startStore();
  add(kFloating);
  add(kLateFloating);
  add(kSummerFloating);
  add(kAllDay);
  struct Case {
    const char* zone;
    double morning, late, summer, holiday;
  };
  for (const Case& c : {Case{"America/New_York", 1768485600, 1768969800, 1784120400, 1767762000},
                        Case{"XST+3XDT,M3.2.0,M11.1.0", 1768478400, 1768962600, 1784113200, 1767754800}}) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    std::map<std::string, json::Json> found;
    // 4 to 22 January 2026, 21 January 2026 (UTC), and July 2026.
    for (auto [from, to] : {std::pair{1767484800, 1769040000}, std::pair{1768953600, 1769040000},
                            std::pair{1782864000, 1785542400}}) {
      for (auto& [id, text] : events(from, to))
        found[std::to_string(from) + " " + id] = json::parseJson(text, "event");
    }
    auto expectEvent = [&](const std::string& key, double start, double length, bool allDay) {
      ASSERT_TRUE(found.contains(key)) << c.zone << " " << key;
      const json::Json& event = found[key];
      EXPECT_EQ(event.at("start").get<double>(), start) << c.zone << " " << key;
      EXPECT_EQ(event.at("end").get<double>(), start + length) << c.zone << " " << key;
      EXPECT_EQ(event.at("allDay").get<bool>(), allDay) << c.zone << " " << key;
      EXPECT_FALSE(event.contains("timeZone")) << c.zone << " " << key << " " << event.dump();
    };
    expectEvent("1767484800 morning", c.morning, 3600, false);
    expectEvent("1767484800 holiday", c.holiday, 86400, true);
    // Local 23:30 on the 20th falls on the 21st in UTC; read in UTC it would be outside.
    expectEvent("1768953600 late", c.late, 1800, false);
    expectEvent("1782864000 summer", c.summer, 3600, false);
    // Besides these, only "late" again in the first range.
    EXPECT_EQ(found.size(), 5u) << c.zone;
  }
}

// Empty notes are notes; an empty location is none. (The store itself drops an empty DESCRIPTION,
// so this is shown on a component in memory.)
TEST(CalendarEvent, EmptyNotesAreKeptAndAnEmptyLocationIsLeftOut) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(
      "BEGIN:VEVENT\nUID:e\nDTSTART:20260106T120000Z\nDTEND:20260106T121500Z\nLOCATION:\nEND:VEVENT"));
  ASSERT_TRUE(component);
  i_cal_component_take_property(component.get(), i_cal_property_new_description(""));
  GObjectPtr<ICalTime> start(i_cal_component_get_dtstart(component.get()));
  GObjectPtr<ICalTime> end(i_cal_component_get_dtend(component.get()));
  EXPECT_EQ(
      eventObject(component.get(), start.get(), end.get(), "Work").dump(),
      R"({"id":"e","title":"","allDay":false,"start":1767700800.0,"end":1767701700.0,"calendar":"Work",)"
      R"("timeZone":"UTC","notes":"","alarms":[]})");
}

std::atomic<int> firstCalls{0};
std::atomic<int> secondCalls{0};

TEST_F(CalendarStore, ObserverHearsChangesUntilItIsRemoved) {
  startStore();
  observeCalendars([] { ++firstCalls; });
  add(kUntil);
  EXPECT_TRUE(test::eventually([] { return firstCalls > 0; }));
  observeCalendars(nullptr);
  int heard = firstCalls;
  add(kAllDay);
  // Changes are reported in order, so once the second callback hears the last change, the
  // first would have heard the one before.
  observeCalendars([] { ++secondCalls; });
  add(kWeekly);
  EXPECT_TRUE(test::eventually([] { return secondCalls > 0; }));
  EXPECT_EQ(firstCalls, heard);
  observeCalendars(nullptr);
}

TEST_F(CalendarStore, WithoutAStoreThereIsNoAccessAndNoEvents) {
  bus_.emplace(scratch_ / "bus", std::vector<test::BusService>{});
  EXPECT_EQ(calendarStatus(), 2);
  EXPECT_EQ(requestCalendarAccess(), 0);
  EXPECT_EQ(calendarEvents(0, 1e9), std::nullopt);
  observeCalendars([] { ++firstCalls; });
  observeCalendars(nullptr);
}

}  // namespace
}  // namespace vostrelle::bridge
