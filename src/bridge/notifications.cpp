/*
 * Keeps a list of notification requests read from JSON and sends each over the session bus once
 * the local wall clock shows its date and time. readRequests turns the text into Request values,
 * replaceAll swaps them in as the whole pending list, and a background thread in Scheduler
 * re-reads the clock and time zone, sends what is due and sleeps until the next match or at most
 * kLongestSleep. One mutex guards the pending list, the clock and the counters that let check()
 * wait for a full pass. setClock and check exist so tests can move time and know when sending has
 * finished.
 */
#include "bridge/notifications.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/utf8.h"
#include "bridge/application.h"
#include "bridge/dbus.h"

namespace vostrelle::bridge {
namespace {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

// Serves as the bus name and also as the interface name in both D-Bus calls below.
constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
// Put in front of every caller id, so the identifiers reported by pending() read "vostrelle.<id>".
constexpr char kRequestPrefix[] = "vostrelle.";
// Even while nothing is due, the clock and the time zone are looked at this often, because
// either may change under a calendar trigger.
constexpr auto kLongestSleep = std::chrono::seconds(30);

// scheduledAt is the scheduler clock's reading when the request was read; nextMatch searches only
// from that instant on, so a time that had already passed by then never matches.
struct Request {
  std::string identifier;
  std::string title;
  std::optional<std::string> body;
  LocalTime time;
  sys_seconds scheduledAt;
};

// Opens its own bus connection for each query and counts any typed reply to GetServerInformation
// as an answering server.
bool serverAnswers() {
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return false;
  GVariantPtr reply = callMethod(bus.get(), kServer, kServerPath, kServer, "GetServerInformation", nullptr,
                                 G_VARIANT_TYPE("(ssss)"));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return reply != nullptr;
}

// Failures are ignored and the reply is discarded. The Notify arguments are: app name, replaces id
// 0 so a new notification is made, empty icon, title as summary, body (empty when absent), no
// actions, a desktop-entry hint with the application id, and expire timeout -1 so the server picks
// the expiry.
void send(const Request& request) {
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(applicationId().c_str()));
  std::string body = request.body.value_or("");
  GVariant* parameters = g_variant_new("(susss@asa{sv}i)", "Vostrelle", 0u, "", request.title.c_str(),
                                       body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
  callMethod(bus.get(), kServer, kServerPath, kServer, "Notify", parameters, G_VARIANT_TYPE("(u)"));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

class Scheduler {
 public:
  // thread_ is the last member, so the thread starts only after the mutex, clock and list above it
  // are built.
  Scheduler() : clock_(system_clock::now), thread_([this](std::stop_token stop) { run(stop); }) {}

  // The stop request also ends the wait_for in run, because that wait is given the thread's stop
  // token.
  ~Scheduler() {
    thread_.request_stop();
    thread_.join();
  }

  sys_seconds now() {
    std::lock_guard lock(mutex_);
    return std::chrono::floor<std::chrono::seconds>(clock_());
  }

  // A request with an identifier already waiting takes its place, at the end: of each
  // identifier the last request stays, in the order of those last ones.
  void replaceAll(std::vector<Request> requests) {
    std::vector<Request> kept;
    kept.reserve(requests.size());
    // Views into `kept`, which never grows past its reserve here.
    std::unordered_set<std::string_view> seen(requests.size());
    // Walking backwards keeps the last occurrence of each identifier; the reverse then restores
    // order. Example: a1, c, a2 gives a2, c going backwards, then c, a2.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (seen.contains(it->identifier)) continue;
      kept.push_back(std::move(*it));
      seen.insert(kept.back().identifier);
    }
    std::reverse(kept.begin(), kept.end());
    // The lock is taken only for the swap, after dedup is done.
    std::lock_guard lock(mutex_);
    pending_ = std::move(kept);
    changed_ = true;
    wake_.notify_all();
  }

  // A request with no further match sorts last via max(); stable_sort keeps list order when times
  // are equal. Such a request may still show here until run drops it.
  std::vector<std::string> pending() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<sys_seconds, std::string>> due;
    for (const Request& request : pending_) {
      due.emplace_back(nextMatch(request.time, request.scheduledAt).value_or(sys_seconds::max()),
                       request.identifier);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& entry : due) out.push_back(std::move(entry.second));
    return out;
  }

  void setClock(WallClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    changed_ = true;
    wake_.notify_all();
  }

  // checked_ moves only at the end of a pass that found nothing left to send, so when this returns
  // everything due at the clock's current reading has been sent.
  void check() {
    std::unique_lock lock(mutex_);
    ++checks_;
    wake_.notify_all();
    // Returns once the thread has looked at the clock after this request, so that a test knows
    // that whatever was due has been sent.
    std::uint64_t wanted = checks_;
    done_.wait(lock, [&] { return checked_ >= wanted; });
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // Taken before reading the clock, so a check that arrives during this pass is answered only
      // by a later one.
      std::uint64_t seen = checks_;
      ::tzset();
      sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
      std::vector<Request> due;
      sys_seconds next = now + kLongestSleep;
      for (auto it = pending_.begin(); it != pending_.end();) {
        std::optional<sys_seconds> at = nextMatch(it->time, it->scheduledAt);
        if (!at) {
          // A request whose components never come again is dropped without sending.
          it = pending_.erase(it);
        } else if (*at <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          next = std::min(next, *at);
          ++it;
        }
      }
      // Sending drops the lock so callers of now, pending and replaceAll never wait on D-Bus; the
      // loop then rescans because the clock or the list may have changed meanwhile.
      if (!due.empty()) {
        lock.unlock();
        for (const Request& request : due) send(request);
        lock.lock();
        continue;
      }
      checked_ = seen;
      done_.notify_all();
      // Sleeps until the earliest future match, capped at 30 s; e.g. now 1800000000 with a match
      // at 1800000005 waits 5 s.
      auto wait = std::chrono::duration_cast<system_clock::duration>(next - now);
      // Wakes early on stop, on a new check, or on a new list or clock.
      wake_.wait_for(lock, stop, wait, [&] { return checks_ != seen || changed_; });
      changed_ = false;
    }
    // Releases any thread still blocked in check so it cannot wait forever after shutdown.
    checked_ = checks_;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  WallClock clock_;
  bool changed_ = false;
  std::uint64_t checks_ = 0;
  std::uint64_t checked_ = 0;
  std::vector<Request> pending_;
  std::jthread thread_;
};

// Built on first use, which starts the thread; destroyed at program exit, which joins it.
Scheduler& scheduler() {
  static Scheduler instance;
  return instance;
}

// The requests of a JSON array of objects; unusable objects are left out. Nothing when the text
// is not such an array.
std::optional<std::vector<Request>> readRequests(const char* json, sys_seconds now) {
  // A parse failure or any non-object element rejects the whole input; an object missing a string
  // id, a string title or a numeric at is only skipped. A body that is not a string leaves the
  // body empty.
  if (json == nullptr) return std::nullopt;
  json::Json list;
  try {
    list = json::parseJson(decodeUtf8Lossy(json), "notifications");
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
  if (!list.is_array()) return std::nullopt;
  for (const json::Json& element : list) {
    if (!element.is_object()) return std::nullopt;
  }
  std::vector<Request> requests;
  for (const json::Json& element : list) {
    auto id = element.find("id");
    auto title = element.find("title");
    auto at = element.find("at");
    if (id == element.end() || !id->is_string() || title == element.end() || !title->is_string() ||
        at == element.end() || !at->is_number()) {
      continue;
    }
    std::optional<LocalTime> time = localTimeOf(at->get<double>());
    if (!time) continue;
    Request request{kRequestPrefix + id->get<std::string>(), title->get<std::string>(), std::nullopt, *time,
                    now};
    if (auto body = element.find("body"); body != element.end() && body->is_string()) {
      request.body = body->get<std::string>();
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace

// floor makes negative fractions go back a second: -0.5 becomes -1, which is 23:59:59 on
// 1969-12-31 in UTC.
std::optional<LocalTime> localTimeOf(double at) {
  // Far beyond any calendar the system keeps, and beyond what time_t holds exactly.
  if (!std::isfinite(at) || std::fabs(at) > 1e15) return std::nullopt;
  auto seconds = static_cast<std::time_t>(std::floor(at));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

// Tries the components once as standard time and once as daylight time. In a repeated hour the two
// tries give the two instants; a result that mktime normalized (a spring-gap hour, a day past the
// month's end) fails the round trip through localtime_r and is dropped. The earliest surviving
// instant at or after notBefore wins.
std::optional<sys_seconds> nextMatch(const LocalTime& time, sys_seconds notBefore) {
  std::optional<sys_seconds> best;
  for (int dst : {0, 1}) {
    std::tm wanted{};
    wanted.tm_year = time.year - 1900;
    wanted.tm_mon = time.month - 1;
    wanted.tm_mday = time.day;
    wanted.tm_hour = time.hour;
    wanted.tm_min = time.minute;
    wanted.tm_sec = time.second;
    wanted.tm_isdst = dst;
    std::time_t candidate = ::mktime(&wanted);
    std::tm back{};
    if (candidate == -1 || ::localtime_r(&candidate, &back) == nullptr) continue;
    LocalTime found{back.tm_year + 1900, back.tm_mon + 1, back.tm_mday,
                    back.tm_hour,        back.tm_min,     back.tm_sec};
    sys_seconds instant{std::chrono::seconds(candidate)};
    if (found == time && instant >= notBefore && (!best || instant < *best)) best = instant;
  }
  return best;
}

std::int32_t notificationStatus() {
  if (!isBundled()) return -1;
  // No answering server gives 2 here but 0 from requestNotifications.
  return serverAnswers() ? 1 : 2;
}

std::int32_t requestNotifications() {
  if (!isBundled()) return -1;
  return serverAnswers() ? 1 : 0;
}

std::int32_t replaceNotifications(const char* json) {
  if (!isBundled()) return -1;
  Scheduler& instance = scheduler();
  // The scheduler's clock, not the system's, stamps scheduledAt, so a test clock applies.
  std::optional<std::vector<Request>> requests = readRequests(json, instance.now());
  // Rejected input leaves the waiting list untouched.
  if (!requests) return -1;
  // Counted before duplicates are merged: three valid objects with two sharing an id return 3 but
  // leave two pending.
  auto count = static_cast<std::int32_t>(requests->size());
  instance.replaceAll(std::move(*requests));
  return count;
}

std::vector<std::string> pendingNotifications() {
  return scheduler().pending();
}

void setNotificationClock(WallClock clock) {
  scheduler().setClock(std::move(clock));
}

void checkNotificationsNow() {
  scheduler().check();
}

}  // namespace vostrelle::bridge
