#include "bridge/calendar.h"

#include <libecal/libecal.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_parser.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "bridge/dbus.h"

namespace vostrelle::bridge {
namespace {

constexpr char kRegistryName[] = "org.gnome.evolution.dataserver.Sources5";

using json::Json;

std::string text(const char* value) {
  return value == nullptr ? std::string() : decodeUtf8Lossy(value);
}

bool registryHasOwner() {
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return false;
  GVariantPtr owned =
      callMethod(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", kRegistryName), G_VARIANT_TYPE("(b)"));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  gboolean has = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has);
  return has;
}

// The one source registry of the process, connected on first use and kept; null while the
// store is not running (connecting starts it when the bus can).
ESourceRegistry* registry() {
  static std::mutex mutex;
  static ESourceRegistry* instance = nullptr;
  static GDBusConnection* shared = nullptr;
  std::lock_guard lock(mutex);
  if (instance == nullptr) {
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    CancelAfter deadline(cancellable.get(), dbusTimeout());
    // The store's client library talks over the process's shared session connection, which by
    // default ends the process when the bus goes away; the application must survive that. The
    // connection is kept, because a dropped one would be made anew with the default.
    if (shared == nullptr) shared = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), nullptr);
    if (shared == nullptr) return nullptr;
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    instance = e_source_registry_new_sync(cancellable.get(), nullptr);
  }
  return instance != nullptr && registryHasOwner() ? instance : nullptr;
}

std::vector<GObjectPtr<ESource>> enabledCalendars(ESourceRegistry* sources) {
  std::vector<GObjectPtr<ESource>> out;
  GList* list = e_source_registry_list_enabled(sources, E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = list; item != nullptr; item = item->next) out.emplace_back(E_SOURCE(item->data));
  g_list_free(list);
  return out;
}

// Opens a calendar without waiting for a remote one to come online: what it has cached is
// answered at once, so an offline account never holds up the application.
GObjectPtr<ECalClient> connect(ESource* source) {
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  CancelAfter deadline(cancellable.get(), dbusTimeout());
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                              static_cast<guint32>(-1), cancellable.get(), nullptr);
  return GObjectPtr<ECalClient>(client == nullptr ? nullptr : E_CAL_CLIENT(client));
}

constexpr char kZoneDatabase[] = "/usr/share/zoneinfo/";

// "+HHMM", or "+HHMMSS" when the offset has seconds, as a VTIMEZONE writes it.
std::string offsetText(long seconds) {
  std::string out(1, seconds < 0 ? '-' : '+');
  const long magnitude = std::labs(seconds);
  auto twoDigits = [&](long value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  twoDigits(magnitude / 3600);
  twoDigits(magnitude / 60 % 60);
  if (magnitude % 60 != 0) twoDigits(magnitude % 60);
  return out;
}

struct LocalOffset {
  long seconds;
  bool daylight;
  bool operator==(const LocalOffset&) const = default;
};

LocalOffset localOffsetAt(std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  return {local.tm_gmtoff, local.tm_isdst > 0};
}

// The local zone as the C library reads it ($TZ, the zone database, the system's zone), as a
// calendar zone: one observance per change of offset from 1970 to 2100, found a day at a time
// (no zone changes twice within a day) and then to the second.
GObjectPtr<ICalTimezone> zoneFromCLibrary() {
  ::tzset();
  constexpr std::time_t kDay = 86400;
  constexpr std::time_t kEnd = 4102444800;  // 2100-01-01
  std::string text = "BEGIN:VTIMEZONE\r\nTZID:Local\r\n";
  auto observance = [&](std::time_t at, LocalOffset from, LocalOffset to) {
    // An observance starts at the local time it begins, read in the offset before it.
    std::time_t wall = at + from.seconds;
    std::tm start{};
    ::gmtime_r(&wall, &start);
    char when[32];
    std::snprintf(when, sizeof when, "%04d%02d%02dT%02d%02d%02d", start.tm_year + 1900, start.tm_mon + 1,
                  start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
    const char* kind = to.daylight ? "DAYLIGHT" : "STANDARD";
    text += std::string("BEGIN:") + kind + "\r\nDTSTART:" + when +
            "\r\nTZOFFSETFROM:" + offsetText(from.seconds) + "\r\nTZOFFSETTO:" + offsetText(to.seconds) +
            "\r\nEND:" + kind + "\r\n";
  };
  LocalOffset previous = localOffsetAt(0);
  observance(0, previous, previous);
  for (std::time_t day = kDay; day <= kEnd; day += kDay) {
    LocalOffset current = localOffsetAt(day);
    if (current == previous) continue;
    std::time_t before = day - kDay;
    std::time_t after = day;
    while (after - before > 1) {
      std::time_t middle = before + (after - before) / 2;
      (localOffsetAt(middle) == previous ? before : after) = middle;
    }
    observance(after, previous, current);
    previous = current;
  }
  text += "END:VTIMEZONE\r\n";
  GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(text.c_str()));
  if (!component) return nullptr;
  GObjectPtr<ICalTimezone> zone(i_cal_timezone_new());
  if (!i_cal_timezone_set_component(zone.get(), component.get())) return nullptr;
  return zone;
}

// The zone that floating times and dates are read in: the zone database's zone that $TZ names,
// else (without $TZ) the store's system zone, else the zone as the C library has it. The store's
// own answer ignores $TZ, and it has none for a rule written out in $TZ or a zone file elsewhere.
ICalTimezone* localZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    if (ICalTimezone* zone = e_cal_util_get_system_timezone()) return zone;
  } else {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.starts_with(kZoneDatabase)) name.remove_prefix(std::string_view(kZoneDatabase).size());
    if (name.empty()) return i_cal_timezone_get_utc_timezone();
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(std::string(name).c_str())) return zone;
  }
  // Kept for the life of the process, one for each $TZ, as the store's zones are.
  static std::mutex mutex;
  static std::map<std::string, GObjectPtr<ICalTimezone>, std::less<>> built;
  std::lock_guard lock(mutex);
  const std::string key = tz == nullptr ? std::string() : std::string(" ") + tz;
  auto found = built.find(key);
  if (found == built.end()) found = built.emplace(key, zoneFromCLibrary()).first;
  return found->second ? found->second.get() : i_cal_timezone_get_utc_timezone();
}

double secondsOf(ICalTime* time) {
  ICalTimezone* zone = i_cal_time_get_timezone(time);
  if (i_cal_time_is_utc(time)) zone = i_cal_timezone_get_utc_timezone();
  if (zone == nullptr) zone = localZone();
  return static_cast<double>(i_cal_time_as_timet_with_zone(time, zone));
}

GObjectPtr<ICalProperty> firstProperty(ICalComponent* component, ICalPropertyKind kind) {
  return GObjectPtr<ICalProperty>(i_cal_component_get_first_property(component, kind));
}

// The zone identifier as the event's own start names it: its TZID, without the prefix that some
// writers put before the Olson name, or "UTC" for a UTC time; nothing for dates and floating
// times. (An occurrence's start carries the zone that the store read a floating time in.)
std::optional<std::string> zoneOf(ICalComponent* component) {
  auto property = firstProperty(component, I_CAL_DTSTART_PROPERTY);
  if (!property) return std::nullopt;
  GObjectPtr<ICalTime> start(i_cal_property_get_dtstart(property.get()));
  if (!start || i_cal_time_is_date(start.get())) return std::nullopt;
  GObjectPtr<ICalParameter> tzid(i_cal_property_get_first_parameter(property.get(), I_CAL_TZID_PARAMETER));
  if (!tzid || i_cal_parameter_get_tzid(tzid.get()) == nullptr) {
    return i_cal_time_is_utc(start.get()) ? std::optional<std::string>("UTC") : std::nullopt;
  }
  std::string name = text(i_cal_parameter_get_tzid(tzid.get()));
  for (const char* prefix :
       {"/freeassociation.sourceforge.net/Tzfile/", "/freeassociation.sourceforge.net/"}) {
    if (name.starts_with(prefix)) name.erase(0, std::string_view(prefix).size());
  }
  return name;
}

Json shortArray(GArray* values, bool (*keep)(gshort)) {
  Json out = Json::array();
  if (values == nullptr) return out;
  for (guint i = 0; i < values->len; ++i) {
    gshort value = g_array_index(values, gshort, i);
    if (keep(value)) out.push_back(value);
  }
  g_array_unref(values);
  return out;
}

bool isListed(gshort value) {
  return value != I_CAL_RECURRENCE_ARRAY_MAX;
}

std::optional<int> frequencyOf(ICalRecurrenceFrequency frequency) {
  switch (frequency) {
    case I_CAL_DAILY_RECURRENCE:
      return 0;
    case I_CAL_WEEKLY_RECURRENCE:
      return 1;
    case I_CAL_MONTHLY_RECURRENCE:
      return 2;
    case I_CAL_YEARLY_RECURRENCE:
      return 3;
    default:
      return std::nullopt;
  }
}

// The first rule, in the four frequencies the application knows; others are not exported.
std::optional<Json> ruleOf(ICalComponent* component) {
  auto property = firstProperty(component, I_CAL_RRULE_PROPERTY);
  if (!property) return std::nullopt;
  GObjectPtr<ICalRecurrence> rule(i_cal_property_get_rrule(property.get()));
  if (!rule) return std::nullopt;
  std::optional<int> frequency = frequencyOf(i_cal_recurrence_get_freq(rule.get()));
  if (!frequency) return std::nullopt;
  Json out = Json::object();
  json::appendMember(out, "frequency", *frequency);
  json::appendMember(out, "interval", std::max<int>(1, i_cal_recurrence_get_interval(rule.get())));
  // Monday, the default, reads the same as a rule that names no first day.
  ICalRecurrenceWeekday weekStart = i_cal_recurrence_get_week_start(rule.get());
  int firstDay =
      weekStart == I_CAL_NO_WEEKDAY || weekStart == I_CAL_MONDAY_WEEKDAY ? 0 : static_cast<int>(weekStart);
  json::appendMember(out, "firstDayOfWeek", firstDay);
  Json days = shortArray(i_cal_recurrence_get_by_day_array(rule.get()), isListed);
  if (!days.empty()) {
    Json list = Json::array();
    for (const Json& day : days) {
      auto value = day.get<gshort>();
      Json entry = Json::object();
      json::appendMember(entry, "day", static_cast<int>(i_cal_recurrence_day_day_of_week(value)));
      json::appendMember(entry, "week", i_cal_recurrence_day_position(value));
      list.push_back(std::move(entry));
    }
    json::appendMember(out, "daysOfWeek", std::move(list));
  }
  for (auto [key, values] : {std::pair{"daysOfMonth", i_cal_recurrence_get_by_month_day_array(rule.get())},
                             std::pair{"months", i_cal_recurrence_get_by_month_array(rule.get())},
                             std::pair{"setPositions", i_cal_recurrence_get_by_set_pos_array(rule.get())}}) {
    Json list = shortArray(values, isListed);
    if (!list.empty()) json::appendMember(out, key, std::move(list));
  }
  if (int count = i_cal_recurrence_get_count(rule.get()); count >= 1) json::appendMember(out, "count", count);
  GObjectPtr<ICalTime> until(i_cal_recurrence_get_until(rule.get()));
  if (until && !i_cal_time_is_null_time(until.get()))
    json::appendMember(out, "until", secondsOf(until.get()));
  return out;
}

// Relative alarms in the event's order, as whole minutes from the start; alarms at a fixed time
// are left out.
Json alarmsOf(ICalComponent* component, double duration) {
  Json out = Json::array();
  for (GObjectPtr<ICalComponent> alarm(
           i_cal_component_get_first_component(component, I_CAL_VALARM_COMPONENT));
       alarm; alarm.reset(i_cal_component_get_next_component(component, I_CAL_VALARM_COMPONENT))) {
    auto property = firstProperty(alarm.get(), I_CAL_TRIGGER_PROPERTY);
    if (!property) continue;
    GObjectPtr<ICalTrigger> trigger(i_cal_property_get_trigger(property.get()));
    GObjectPtr<ICalTime> at(i_cal_trigger_get_time(trigger.get()));
    if (at && !i_cal_time_is_null_time(at.get())) continue;
    GObjectPtr<ICalDuration> offset(i_cal_trigger_get_duration(trigger.get()));
    auto seconds = static_cast<std::int64_t>(i_cal_duration_as_int(offset.get()));
    GObjectPtr<ICalParameter> related(
        i_cal_property_get_first_parameter(property.get(), I_CAL_RELATED_PARAMETER));
    if (related && i_cal_parameter_get_related(related.get()) == I_CAL_RELATED_END) {
      seconds += static_cast<std::int64_t>(duration);
    }
    Json entry = Json::object();
    json::appendMember(entry, "offsetMinutes", seconds / 60);
    out.push_back(std::move(entry));
  }
  return out;
}

struct Collected {
  Json event;
  double start;
};

struct Collection {
  double from = 0;
  double to = 0;
  std::string calendar;
  std::vector<Collected> events;
  std::unordered_map<std::string, std::size_t> byId;
};

// The store picks the events of a range reading floating times in a zone of its own, so it is
// asked for a day more on either side, and what does not meet the range is dropped here.
constexpr double kStoreMargin = 86400;

gboolean collect(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                 GError**) {
  auto* collection = static_cast<Collection*>(data);
  const char* uid = i_cal_component_get_uid(component);
  if (uid == nullptr || *uid == '\0') return TRUE;
  std::string id = text(uid);
  double startSeconds = secondsOf(start);
  double endSeconds = end != nullptr && !i_cal_time_is_null_time(end) ? secondsOf(end) : startSeconds;
  if (startSeconds >= collection->to || (endSeconds <= collection->from && startSeconds < collection->from)) {
    return TRUE;
  }
  auto known = collection->byId.find(id);
  if (known != collection->byId.end() && collection->events[known->second].start <= startSeconds) return TRUE;
  json::Json event = eventObject(component, start, end, collection->calendar);
  if (known != collection->byId.end()) {
    collection->events[known->second] = {std::move(event), startSeconds};
  } else {
    collection->byId.emplace(id, collection->events.size());
    collection->events.push_back({std::move(event), startSeconds});
  }
  return TRUE;
}

// The thread that keeps a live view on every enabled calendar while a callback is installed,
// and calls the callback when a view reports a change.
class Observer {
 public:
  ~Observer() { stop(); }

  void set(void (*callback)()) {
    std::unique_lock lock(mutex_);
    callback_ = callback;
    if (std::this_thread::get_id() != threadId_) {
      idle_.wait(lock, [&] { return !calling_; });
    }
    if (callback != nullptr && !thread_.joinable()) {
      ready_ = false;
      quit_ = false;
      thread_ = std::thread([this] { run(); });
      threadId_ = thread_.get_id();
      // Views that are up before this returns see every later change.
      idle_.wait_for(lock, dbusTimeout() * 2, [&] { return ready_; });
    }
  }

 private:
  void stop() {
    GMainContext* context = nullptr;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      context = context_;
      if (context != nullptr) g_main_context_wakeup(context);
    }
    if (thread_.joinable()) thread_.join();
  }

  static void onChange(ECalClientView*, gpointer, gpointer self) { static_cast<Observer*>(self)->changed(); }

  static void onComplete(ECalClientView*, const GError*, gpointer completed) {
    ++*static_cast<std::size_t*>(completed);
  }

  static gboolean onGiveUp(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
  }

  void changed() {
    std::unique_lock lock(mutex_);
    void (*callback)() = callback_;
    if (callback == nullptr) return;
    calling_ = true;
    lock.unlock();
    callback();
    lock.lock();
    calling_ = false;
    idle_.notify_all();
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::vector<GObjectPtr<ECalClient>> clients;
    std::vector<GObjectPtr<ECalClientView>> views;
    std::size_t completed = 0;
    if (ESourceRegistry* sources = registry()) {
      for (auto& source : enabledCalendars(sources)) {
        GObjectPtr<ECalClient> client = connect(source.get());
        if (!client) continue;
        ECalClientView* view = nullptr;
        GObjectPtr<GCancellable> cancellable(g_cancellable_new());
        CancelAfter deadline(cancellable.get(), dbusTimeout());
        if (!e_cal_client_get_view_sync(client.get(), "#t", &view, cancellable.get(), nullptr)) continue;
        e_cal_client_view_set_flags(view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
        for (const char* signal : {"objects-added", "objects-modified", "objects-removed"}) {
          g_signal_connect(view, signal, G_CALLBACK(onChange), this);
        }
        g_signal_connect(view, "complete", G_CALLBACK(onComplete), &completed);
        e_cal_client_view_start(view, nullptr);
        views.emplace_back(view);
        clients.push_back(std::move(client));
      }
    }
    // A view reports changes once the store has started it, which it says with "complete".
    bool expired = false;
    GSource* giveUp = g_timeout_source_new(static_cast<guint>(dbusTimeout().count()));
    g_source_set_callback(giveUp, onGiveUp, &expired, nullptr);
    g_source_attach(giveUp, context);
    while (completed < views.size() && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(giveUp);
    g_source_unref(giveUp);
    for (auto& view : views)
      g_signal_handlers_disconnect_by_func(view.get(), reinterpret_cast<gpointer>(onComplete), &completed);
    {
      std::lock_guard lock(mutex_);
      context_ = context;
      ready_ = true;
      idle_.notify_all();
    }
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (quit_) break;
      }
      g_main_context_iteration(context, TRUE);
    }
    for (auto& view : views) {
      g_signal_handlers_disconnect_by_data(view.get(), this);
      e_cal_client_view_stop(view.get(), nullptr);
    }
    views.clear();
    clients.clear();
    while (g_main_context_iteration(context, FALSE)) {
    }
    {
      std::lock_guard lock(mutex_);
      context_ = nullptr;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  void (*callback_)() = nullptr;
  bool calling_ = false;
  bool ready_ = false;
  bool quit_ = false;
  GMainContext* context_ = nullptr;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace

json::Json eventObject(ICalComponent* component, ICalTime* start, ICalTime* end,
                       const std::string& calendar) {
  double startSeconds = secondsOf(start);
  double endSeconds = end != nullptr && !i_cal_time_is_null_time(end) ? secondsOf(end) : startSeconds;
  Json event = Json::object();
  json::appendMember(event, "id", text(i_cal_component_get_uid(component)));
  json::appendMember(event, "title", text(i_cal_component_get_summary(component)));
  json::appendMember(event, "allDay", static_cast<bool>(i_cal_time_is_date(start)));
  json::appendMember(event, "start", startSeconds);
  json::appendMember(event, "end", endSeconds);
  json::appendMember(event, "calendar", calendar);
  if (auto zone = zoneOf(component)) json::appendMember(event, "timeZone", *zone);
  if (auto notes = firstProperty(component, I_CAL_DESCRIPTION_PROPERTY)) {
    json::appendMember(event, "notes", text(i_cal_property_get_description(notes.get())));
  }
  if (auto location = firstProperty(component, I_CAL_LOCATION_PROPERTY)) {
    std::string where = text(i_cal_property_get_location(location.get()));
    if (!where.empty()) json::appendMember(event, "location", where);
  }
  if (auto rule = ruleOf(component)) json::appendMember(event, "rule", std::move(*rule));
  json::appendMember(event, "alarms", alarmsOf(component, endSeconds - startSeconds));
  return event;
}

std::int32_t calendarStatus() {
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return 2;
  const char* bus_name = "org.freedesktop.DBus";
  GVariantPtr owned = callMethod(bus.get(), bus_name, "/org/freedesktop/DBus", bus_name, "NameHasOwner",
                                 g_variant_new("(s)", kRegistryName), G_VARIANT_TYPE("(b)"));
  bool reachable = false;
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    reachable = has;
  }
  if (!reachable) {
    GVariantPtr names = callMethod(bus.get(), bus_name, "/org/freedesktop/DBus", bus_name,
                                   "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (names) {
      const gchar** list = nullptr;
      g_variant_get(names.get(), "(^a&s)", &list);
      for (const gchar** name = list; name != nullptr && *name != nullptr; ++name) {
        if (std::string_view(*name) == kRegistryName) reachable = true;
      }
      g_free(list);
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return reachable ? 1 : 2;
}

std::int32_t requestCalendarAccess() {
  return registry() != nullptr ? 1 : 0;
}

std::optional<std::string> calendarEvents(double from, double to) {
  ESourceRegistry* sources = registry();
  if (sources == nullptr) return std::nullopt;
  Json out = Json::array();
  // A range the store cannot hold has no events.
  if (std::isfinite(from) && std::isfinite(to) && from <= to && std::fabs(from) < 1e15 &&
      std::fabs(to) < 1e15) {
    Collection collection;
    collection.from = from;
    collection.to = to;
    for (auto& source : enabledCalendars(sources)) {
      GObjectPtr<ECalClient> client = connect(source.get());
      if (!client) continue;
      e_cal_client_set_default_timezone(client.get(), localZone());
      collection.calendar = text(e_source_get_display_name(source.get()));
      GObjectPtr<GCancellable> cancellable(g_cancellable_new());
      CancelAfter deadline(cancellable.get(), dbusTimeout());
      e_cal_client_generate_instances_sync(client.get(), static_cast<time_t>(std::floor(from - kStoreMargin)),
                                           static_cast<time_t>(std::ceil(to + kStoreMargin)),
                                           cancellable.get(), collect, &collection);
    }
    for (Collected& event : collection.events) out.push_back(std::move(event.event));
  }
  return json::dumpJson(out, "events");
}

void observeCalendars(void (*callback)()) {
  static Observer observer;
  observer.set(callback);
}

}  // namespace vostrelle::bridge
