// The C interface. Each export turns every failure, exceptions included, into its result value:
// nothing the library throws ever reaches the application.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bridge/application.h"
#include "bridge/calendar.h"
#include "bridge/chooser.h"
#include "bridge/handoff.h"
#include "bridge/login_item.h"
#include "bridge/notifications.h"
#include "bridge/vostrelle_bridge.h"

namespace {

using namespace vostrelle::bridge;

template <typename T, typename Action>
T guarded(T fallback, Action&& action) noexcept {
  try {
    return action();
  } catch (...) {
    return fallback;
  }
}

char* heapCopy(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(text->size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text->c_str(), text->size() + 1);
  return copy;
}

}  // namespace

extern "C" {

void cb_free(char* text) noexcept {
  std::free(text);
}

int32_t cb_is_bundled(void) noexcept {
  return guarded<int32_t>(0, [] { return isBundled() ? 1 : 0; });
}

int32_t cb_calendar_status(void) noexcept {
  return guarded<int32_t>(2, calendarStatus);
}

int32_t cb_calendar_request(void) noexcept {
  return guarded<int32_t>(0, requestCalendarAccess);
}

char* cb_calendar_events(double from, double to) noexcept {
  return guarded<char*>(nullptr, [from, to] { return heapCopy(calendarEvents(from, to)); });
}

void cb_calendar_observe(cb_calendar_changed callback) noexcept {
  guarded<int>(0, [callback] {
    observeCalendars(callback);
    return 0;
  });
}

int32_t cb_notify_status(void) noexcept {
  return guarded<int32_t>(2, notificationStatus);
}

int32_t cb_notify_request(void) noexcept {
  return guarded<int32_t>(0, requestNotifications);
}

int32_t cb_notify_replace_all(const char* json) noexcept {
  return guarded<int32_t>(0, [json] { return replaceNotifications(json); });
}

int32_t cb_alarms_status(void) noexcept {
  return guarded<int32_t>(3, loginItemStatus);
}

int32_t cb_alarms_register(void) noexcept {
  return guarded<int32_t>(3, registerLoginItem);
}

int32_t cb_alarms_unregister(void) noexcept {
  return guarded<int32_t>(3, unregisterLoginItem);
}

void cb_alarms_open_settings(void) noexcept {
  guarded<int>(0, [] {
    openLoginItemSettings();
    return 0;
  });
}

int32_t cb_alarms_replace_all(const char* json) noexcept {
  return guarded<int32_t>(0, [json] { return handOverAlarms(json) ? 1 : 0; });
}

char* cb_choose_calendar_file(void) noexcept {
  return guarded<char*>(nullptr, [] { return heapCopy(choose(calendarFileChooser())); });
}

char* cb_choose_folder(void) noexcept {
  return guarded<char*>(nullptr, [] { return heapCopy(choose(notesFolderChooser())); });
}

}  // extern "C"
