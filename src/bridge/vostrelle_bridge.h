/* The desktop bridge: what the desktop application reaches of the Linux desktop through a
 * plain C interface. Strings are NUL-terminated UTF-8; a returned string belongs to the caller,
 * who releases it with cb_free. No function reports failure other than through its result:
 * -1 when the function is not available in this process, 0 or NULL for failure or cancel, and
 * permission answers 0 (not decided), 1 (granted), 2 (refused). Every function may be called
 * from any thread. */
#ifndef VOSTRELLE_BRIDGE_H
#define VOSTRELLE_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
#define CB_NOEXCEPT noexcept
extern "C" {
#else
#define CB_NOEXCEPT
#endif

#define CB_EXPORT __attribute__((visibility("default")))

CB_EXPORT void cb_free(char* text) CB_NOEXCEPT;
CB_EXPORT int32_t cb_is_bundled(void) CB_NOEXCEPT;

/* Called when the calendars change, on a thread of the library. */
typedef void (*cb_calendar_changed)(void);

CB_EXPORT int32_t cb_calendar_status(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_calendar_request(void) CB_NOEXCEPT;
CB_EXPORT char* cb_calendar_events(double from, double to) CB_NOEXCEPT;
CB_EXPORT void cb_calendar_observe(cb_calendar_changed callback) CB_NOEXCEPT;

CB_EXPORT int32_t cb_notify_status(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_notify_request(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_notify_replace_all(const char* json) CB_NOEXCEPT;

CB_EXPORT int32_t cb_alarms_status(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_alarms_register(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_alarms_unregister(void) CB_NOEXCEPT;
CB_EXPORT void cb_alarms_open_settings(void) CB_NOEXCEPT;
CB_EXPORT int32_t cb_alarms_replace_all(const char* json) CB_NOEXCEPT;

CB_EXPORT char* cb_choose_calendar_file(void) CB_NOEXCEPT;
CB_EXPORT char* cb_choose_folder(void) CB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VOSTRELLE_BRIDGE_H */
