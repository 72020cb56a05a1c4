// Calendar dates and instants with their ISO-8601 texts, written and read without the locale.
// A date's text is the ISO-8601 extended form: a year of four digits (0000..9999) or, outside
// that range, a sign and more digits as ISO-8601 expanded years are written ("+10000-01-01",
// "-0001-12-31"), then month and day.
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

// A date of the proleptic Gregorian calendar. Its years reach as far as the peers' date texts
// do (+-999999999), beyond std::chrono::year. Default-made, it is the invalid 0000-00-00.
class Date {
 public:
  static constexpr std::int32_t kMaxYear = 999'999'999;

  constexpr Date() = default;
  // ArgumentError unless the date exists and its year is within +-kMaxYear.
  Date(std::int32_t year, unsigned month, unsigned day);
  Date(const std::chrono::year_month_day& date);  // NOLINT: a chrono date is a Date
  explicit Date(std::chrono::sys_days day) : Date(std::chrono::year_month_day{day}) {}

  // The date `day` days after 1970-01-01, or none beyond the years a Date holds.
  static std::optional<Date> fromEpochDay(std::int64_t day);
  std::int64_t epochDay() const noexcept;

  std::int32_t year() const noexcept { return year_; }
  unsigned month() const noexcept { return month_; }
  unsigned day() const noexcept { return day_; }

  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  std::int32_t year_ = 0;
  unsigned month_ = 0;
  unsigned day_ = 0;
};

std::string isoDateText(const Date& date);
// A valid date in the text form above, or none.
std::optional<Date> parseIsoDate(std::string_view text);

// A point on the UTC time line: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds
// after them, limited to the years -32767..32767.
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
