// The application's notifications: permission answers from whether a notification server is on
// the session bus, and the pending requests, which the library keeps itself. A scheduler thread
// sends each request to org.freedesktop.Notifications when the local wall clock reaches the
// year, month, day, hour, minute and second of its time, as a calendar trigger would: in the
// system's current time zone, at the first such moment after it was scheduled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vostrelle::bridge {

// -1 not bundled, 1 a notification server answers, 2 none does.
std::int32_t notificationStatus();
// -1 not bundled, 1 a notification server answers, 0 none does.
std::int32_t requestNotifications();
// -1 not bundled or `json` not a JSON array of objects; otherwise the number of requests added.
std::int32_t replaceNotifications(const char* json);

// The identifiers ("vostrelle." + id) of the requests still waiting, in time order.
std::vector<std::string> pendingNotifications();

// For tests: the scheduler's clock (by default the system clock), and a nudge to look at it again
// after the test moved it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void setNotificationClock(WallClock clock);
void checkNotificationsNow();

// Local date and time components.
struct LocalTime {
  int year, month, day, hour, minute, second;
  bool operator==(const LocalTime&) const = default;
};

// The components of `at` (whole seconds, fraction dropped) in the current time zone, or nothing
// when it lies beyond what the system can represent.
std::optional<LocalTime> localTimeOf(double at);

// The first instant at or after `notBefore` whose local components are `time`: in a repeated hour
// the earlier of the two, none when the components never come again.
std::optional<std::chrono::sys_seconds> nextMatch(const LocalTime& time, std::chrono::sys_seconds notBefore);

}  // namespace vostrelle::bridge
