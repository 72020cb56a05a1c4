// The inheritable time and duration fields of an inner event, as other devices write them into
// shared records: no text keeps what the event already has, "inherit" makes the event take
// the value from its outer event, and anything else is the value itself. A text this device
// cannot read never fails the event; it keeps what the event already has.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/duration.h"
#include "models/inheritable.h"
#include "models/local_time.h"

namespace vostrelle::models {
class EventSeries;
}

namespace vostrelle::sharing::sync {

class SharedRecord;

// `minutes` as a duration in seconds; none when the seconds do not fit the duration's 32 bits.
std::optional<vostrelle::models::Duration> minutesToDuration(std::int32_t minutes) noexcept;

// `minutes` as a duration; one hour when absent. Minutes whose seconds do not fit are as
// unreadable as absent ones, and give the hour too.
vostrelle::models::Duration toDuration(std::optional<std::int32_t> minutes) noexcept;

struct CoDeviceFields {
  static constexpr std::string_view inheritWord = "inherit";

  // No text: the fallback; exactly "inherit": inherit; otherwise the parsed value, or the
  // fallback when `parse` gives none.
  template <typename T, typename Parse>
  static vostrelle::models::Inheritable<T> decode(const std::optional<std::string>& text,
                                                  vostrelle::models::Inheritable<T> fallback, Parse parse) {
    if (!text) return fallback;
    if (*text == inheritWord) return vostrelle::models::Inheritable<T>::inherit();
    std::optional<T> value = parse(std::string_view(*text));
    return value ? vostrelle::models::Inheritable<T>::set(std::move(*value)) : fallback;
  }

  // The readers of DECLARED_TIME, DECLARED_DURATION and DECLARED_END.
  static vostrelle::models::Inheritable<vostrelle::models::LocalTime> declaredTime(
      const std::optional<std::string>& text,
      vostrelle::models::Inheritable<vostrelle::models::LocalTime> fallback);
  static vostrelle::models::Inheritable<vostrelle::models::Duration> declaredDuration(
      const std::optional<std::string>& text,
      vostrelle::models::Inheritable<vostrelle::models::Duration> fallback);
  static vostrelle::models::Inheritable<vostrelle::models::LocalTime> declaredEnd(
      const std::optional<std::string>& text,
      vostrelle::models::Inheritable<vostrelle::models::LocalTime> fallback);

  // Only when INNER_ANCHOR holds a value (of any kind): the declared time, duration and end,
  // the inner anchor and its offsets, whether the series follows its base's alerts and which
  // default alerts it turns off, each from its field, keeping the series' value where the
  // field holds none. Applied in place to a series that is still being built.
  static void applied(vostrelle::models::EventSeries& series, const SharedRecord& record);

  // A decimal 32-bit number of minutes (optional sign) as a duration; none for any other text
  // and for minutes whose seconds do not fit.
  static std::optional<vostrelle::models::Duration> parseMinutes(std::string_view text);
};

}  // namespace vostrelle::sharing::sync
