// Calendar dates and instants with their ISO-8601 texts, written and read without the locale.
// Dates are std::chrono::year_month_day; years outside 0000..9999 take a sign, as ISO-8601
// expanded years do ("+10000-01-01", "-0001-12-31").
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::models {

using Date = std::chrono::year_month_day;

std::string isoDateText(const Date& date);
// A valid date in the text form above, or none.
std::optional<Date> parseIsoDate(std::string_view text);

// A point on the UTC time line: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds
// after them, limited to the years that Date can hold (-32767..32767).
class Instant {
 public:
  static constexpr std::int64_t minEpochSecond =
      std::int64_t{std::chrono::sys_days{std::chrono::year::min() / 1 / 1}.time_since_epoch().count()} *
      86'400;
  static constexpr std::int64_t maxEpochSecond =
      std::int64_t{std::chrono::sys_days{std::chrono::year::max() / 12 / 31}.time_since_epoch().count()} *
          86'400 +
      86'399;

  constexpr Instant() = default;
  // ArgumentError when the second lies outside the range above or nanos outside 0..999999999.
  Instant(std::int64_t epochSecond, std::int32_t nanos = 0);

  std::int64_t epochSecond() const noexcept { return epochSecond_; }
  std::int32_t nanos() const noexcept { return nanos_; }

  // "2024-03-10T12:00:00Z", with a fraction of three, six or nine digits when there is one.
  std::string toString() const;
  // Reads a date, "T", a time of day (seconds and fraction optional) and "Z" or an offset
  // "+HH:MM"/"-HH:MM"; none for anything else or a moment out of range.
  static std::optional<Instant> parse(std::string_view text);

  friend auto operator<=>(const Instant&, const Instant&) = default;

 private:
  std::int64_t epochSecond_ = 0;
  std::int32_t nanos_ = 0;
};

std::size_t hashDate(const Date& date) noexcept;

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::Instant> {
  std::size_t operator()(const vostrelle::models::Instant& i) const noexcept {
    return std::hash<std::int64_t>{}(i.epochSecond()) * 31u + static_cast<std::size_t>(i.nanos());
  }
};
