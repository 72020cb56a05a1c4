// The user's calendars, from the calendar store that desktop calendar applications share
// (Evolution Data Server): access, the events of a range as JSON, and a change callback.
#pragma once

#include <libecal/libecal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace vostrelle::bridge {

// 1 when the store's source registry is on the session bus (running or startable), 2 when it
// is not; the store asks no one's permission, so the answer is never 0.
std::int32_t calendarStatus();

// Connects to the source registry: 1 when that worked, 0 when not.
std::int32_t requestCalendarAccess();

// The events between two instants (seconds since 1970 UTC) as a JSON array, one object per
// event with its earliest occurrence in the range; nothing when the store cannot be reached.
std::optional<std::string> calendarEvents(double from, double to);

// Replaces the callback called on the library's own thread whenever an event of an enabled
// calendar is added, changed or removed; null removes it. Once this returns, the previous
// callback is not running and is never called again, unless this is called from inside it.
// Safe to call from any thread.
void observeCalendars(void (*callback)());

// The event object of one occurrence of `component` in the calendar titled `calendar`.
json::Json eventObject(ICalComponent* component, ICalTime* start, ICalTime* end, const std::string& calendar);

}  // namespace vostrelle::bridge
