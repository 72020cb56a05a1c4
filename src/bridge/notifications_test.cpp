/*
 * Checks notification timing and delivery. Pure time tests pin TZ and check how components are
 * matched across a daylight-saving fall-back and how fractions and out-of-range values are
 * treated. Server tests run a private session bus with a mocked notification daemon, drive the
 * shared scheduler through a settable test clock, and read back the Notify calls that the mock
 * recorded. Because the scheduler is process-wide, TearDown empties its list and restores the
 * system clock after each test.
 */
#include "bridge/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/test_support.h"
#include "bridge/dbus.h"
#include "bridge/session_bus.h"

namespace vostrelle::bridge {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// tzset is called after each change so that later localtime_r and mktime calls see the new zone;
// the destructor returns to the system's default zone.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(NotificationTime, MatchesTheLocalComponentsAsACalendarTriggerWould) {
  ZoneScope berlin("Europe/Berlin");
  // 2026-10-25 02:30 happens twice in Berlin: at 00:30 UTC (summer time) and at 01:30 UTC.
  const sys_seconds firstTwoThirty{seconds(1792888200)};
  const sys_seconds secondTwoThirty{seconds(1792891800)};
  // The .9 fraction is dropped, giving the second of the two 02:30 instants.
  auto time = localTimeOf(1792891800.9);
  ASSERT_TRUE(time);
  EXPECT_EQ(*time, (LocalTime{2026, 10, 25, 2, 30, 0}));
  struct Case {
    std::int64_t scheduledAt;
    std::optional<sys_seconds> fires;
  };
  // Scheduled 1800 s before the first instant, or exactly at it, gives the first; 900 s after it
  // gives the second; 60 s after the second gives none.
  for (const Case& c : {Case{1792886400, firstTwoThirty}, Case{1792888200, firstTwoThirty},
                        Case{1792889100, secondTwoThirty}, Case{1792891860, std::nullopt}}) {
    EXPECT_EQ(nextMatch(*time, sys_seconds{seconds(c.scheduledAt)}), c.fires) << c.scheduledAt;
  }
  // Components taken from a real instant never fall into the spring gap.
  EXPECT_EQ(localTimeOf(1774746000), (LocalTime{2026, 3, 29, 3, 0, 0}));
}

TEST(NotificationTime, DropsTheFractionAndRefusesWhatNoCalendarHolds) {
  ZoneScope utc("UTC");
  // The floor of -0.5 is -1, one second before the epoch.
  EXPECT_EQ(localTimeOf(-0.5), (LocalTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(localTimeOf(86400.999), (LocalTime{1970, 1, 2, 0, 0, 0}));
  // NaN and infinity fail the finiteness check; 1e300 exceeds the 1e15 bound.
  for (double at : {std::nan(""), 1e300, -1e300, HUGE_VAL}) EXPECT_FALSE(localTimeOf(at)) << at;
}

class NotificationServer : public ::testing::Test {
 protected:
  // Without the desktop-file variable every call answers -1, as the permission test shows by
  // removing it.
  void SetUp() override {
    test::useScratchHome(scratch_.path());
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/app.vostrelle.Test.desktop", 1);
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
    setDbusTimeout(std::chrono::seconds(5));
  }
  // Clears the list and restores the system clock before now_ is destroyed, since the clock lambda
  // refers to it.
  void TearDown() override {
    replaceNotifications("[]");
    setNotificationClock(std::chrono::system_clock::now);
  }

  void startServer() {
    bus_.emplace(scratch_ / "bus", std::vector<test::BusService>{
                                       {"org.freedesktop.Notifications",
                                        "/usr/bin/python3 -m dbusmock --template notification_daemon"}});
  }

  // The (summary, body) of every Notify call the server received.
  std::vector<std::pair<std::string, std::string>> shown() {
    // The mock reports each Notify call as (timestamp, arguments), each argument boxed in a
    // variant; indexes 3 and 4 are summary and body.
    GObjectPtr<GDBusConnection> connection = openSessionBus();
    GVariantPtr calls =
        callMethod(connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                   "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"),
                   G_VARIANT_TYPE("(a(tav))"));
    std::vector<std::pair<std::string, std::string>> out;
    if (!calls) return out;
    GVariantPtr list(g_variant_get_child_value(calls.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
      GVariantPtr call(g_variant_get_child_value(list.get(), i));
      GVariantPtr arguments(g_variant_get_child_value(call.get(), 1));
      auto text = [&](gsize index) {
        GVariantPtr boxed(g_variant_get_child_value(arguments.get(), index));
        GVariantPtr value(g_variant_get_variant(boxed.get()));
        return std::string(g_variant_get_string(value.get(), nullptr));
      };
      out.emplace_back(text(3), text(4));
    }
    return out;
  }

  test::ScratchDirectory scratch_;
  std::optional<test::PrivateSessionBus> bus_;
  // What the scheduler's clock shows, while a test sets it; outlives the test body.
  std::atomic<std::int64_t> now_{0};
};

TEST_F(NotificationServer, PermissionFollowsWhetherAServerAnswers) {
  bus_.emplace(scratch_ / "bus", std::vector<test::BusService>{});
  EXPECT_EQ(notificationStatus(), 2);
  EXPECT_EQ(requestNotifications(), 0);
  bus_.reset();
  startServer();
  EXPECT_EQ(notificationStatus(), 1);
  EXPECT_EQ(requestNotifications(), 1);
  ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
  EXPECT_EQ(notificationStatus(), -1);
  EXPECT_EQ(requestNotifications(), -1);
  EXPECT_EQ(replaceNotifications("[]"), -1);
}

TEST_F(NotificationServer, RefusesAnythingButAnArrayOfObjectsAndKeepsWhatWaits) {
  // A far-future time keeps this request waiting through every refused replacement below.
  ASSERT_EQ(replaceNotifications(R"([{"id":"keep","title":"Kept","at":4102444800}])"), 1);
  for (const char* json :
       {R"({"id":"a"})", R"([{"id":"a","title":"A","at":1}, 3])", "[null]", "[", "", "[[]]"}) {
    EXPECT_EQ(replaceNotifications(json), -1) << json;
  }
  EXPECT_EQ(replaceNotifications(nullptr), -1);
  EXPECT_EQ(pendingNotifications(), std::vector<std::string>{"vostrelle.keep"});
}

TEST_F(NotificationServer, ReplacesTheWholeListAndShowsEachAtItsSecond) {
  startServer();
  std::atomic<std::int64_t>& now = now_;
  now = 1800000000;
  // The scheduler thread calls this clock, hence the atomic read.
  setNotificationClock([this] { return std::chrono::system_clock::time_point(seconds(now_.load())); });
  ASSERT_EQ(replaceNotifications(R"([{"id":"old","title":"Old","at":1800000100}])"), 1);

  const char* list = R"([
    {"id":"a","title":"First A","at":1800000005.7,"body":"early"},
    {"id":"b","title":"B","at":"1800000006"},
    {"title":"no id","at":1800000006},
    {"id":"c","title":"C","at":1800000010,"body":7,"extra":true},
    {"id":5,"title":"D","at":1800000006},
    {"id":"a","title":"A","at":1800000007.2,"body":"later"}
  ])";
  // a, c and the second a count; b (string at), the object without id and the numeric id are
  // skipped.
  EXPECT_EQ(replaceNotifications(list), 3);
  // The second "a" took the place of the first; "old" is gone.
  EXPECT_EQ(pendingNotifications(), (std::vector<std::string>{"vostrelle.a", "vostrelle.c"}));

  // The first a is gone and the second floors to 7, so nothing shows at 6.
  now = 1800000006;
  checkNotificationsNow();
  EXPECT_TRUE(shown().empty());
  now = 1800000007;
  checkNotificationsNow();
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{{"A", "later"}}));
  // c's numeric body was dropped, so it is shown with an empty body.
  now = 1800000010;
  checkNotificationsNow();
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{{"A", "later"}, {"C", ""}}));
  EXPECT_TRUE(pendingNotifications().empty());

  // A time already passed never comes again; it is accepted and never shown.
  EXPECT_EQ(replaceNotifications(R"([{"id":"past","title":"Past","at":1700000000}])"), 1);
  checkNotificationsNow();
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(replaceNotifications("[]"), 0);
}

}  // namespace
}  // namespace vostrelle::bridge
