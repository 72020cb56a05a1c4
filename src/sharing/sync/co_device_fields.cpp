#include "sharing/sync/co_device_fields.h"

#include <limits>

#include "models/calendar_enums.h"
#include "models/event_series.h"
#include "sharing/sync/device_records.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {

using vostrelle::models::Duration;
using vostrelle::models::Inheritable;
using vostrelle::models::LocalTime;

std::optional<Duration> minutesToDuration(std::int32_t minutes) noexcept {
  std::int64_t seconds = std::int64_t{minutes} * 60;
  if (seconds < std::numeric_limits<std::int32_t>::min() ||
      seconds > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return Duration{static_cast<std::int32_t>(seconds)};
}

Duration toDuration(std::optional<std::int32_t> minutes) noexcept {
  constexpr Duration oneHour{3600};
  if (!minutes) return oneHour;
  return minutesToDuration(*minutes).value_or(oneHour);
}

std::optional<Duration> CoDeviceFields::parseMinutes(std::string_view text) {
  auto minutes = parseDecimalInt32(text);
  if (!minutes) return std::nullopt;
  return minutesToDuration(*minutes);
}

Inheritable<LocalTime> CoDeviceFields::declaredTime(const std::optional<std::string>& text,
                                                    Inheritable<LocalTime> fallback) {
  return decode(text, std::move(fallback), LocalTime::parse);
}

Inheritable<Duration> CoDeviceFields::declaredDuration(const std::optional<std::string>& text,
                                                       Inheritable<Duration> fallback) {
  return decode(text, std::move(fallback), parseMinutes);
}

Inheritable<LocalTime> CoDeviceFields::declaredEnd(const std::optional<std::string>& text,
                                                   Inheritable<LocalTime> fallback) {
  return decode(text, std::move(fallback), LocalTime::parse);
}

void CoDeviceFields::applied(vostrelle::models::EventSeries& series, const SharedRecord& record) {
  if (!record.get(SharedField::INNER_ANCHOR)) return;
  auto text = [&record](SharedField field) { return optionalTextOf(record, field); };

  series.declaredTime = declaredTime(text(SharedField::DECLARED_TIME), series.declaredTime);
  series.declaredDuration = declaredDuration(text(SharedField::DECLARED_DURATION), series.declaredDuration);
  series.declaredEnd = declaredEnd(text(SharedField::DECLARED_END), series.declaredEnd);
  if (auto anchor = text(SharedField::INNER_ANCHOR)) {
    series.innerAnchor =
        vostrelle::models::enumFromName<vostrelle::models::InnerEventAnchor>(*anchor).value_or(
            series.innerAnchor);
  }
  series.innerAnchorOffsetDays =
      record.number(SharedField::INNER_ANCHOR_OFFSET_DAYS).value_or(series.innerAnchorOffsetDays);
  series.innerAnchorOffsetMinutes =
      record.number(SharedField::INNER_ANCHOR_OFFSET_MINUTES).value_or(series.innerAnchorOffsetMinutes);
  if (const auto& follows = record.get(SharedField::FOLLOWS_BASE_ALERTS)) {
    const auto* flag = follows->as<SharedValue::Flag>();  // another kind means false
    series.followsBaseAlerts = flag != nullptr && flag->value;
  }
  if (const auto& disabled = record.get(SharedField::DISABLED_DEFAULT_ALERTS)) {
    InsertionOrderedSet<std::string> pieces;
    if (const auto* t = disabled->as<SharedValue::Text>()) {
      for (std::string_view piece : nonBlankPieces(t->value, ';')) pieces.add(std::string(piece));
    }
    series.disabledDefaultAlerts = std::move(pieces);
  }
}

}  // namespace vostrelle::sharing::sync
