// A time of day without date or zone (hour, minute, second, nanosecond), with its ISO-8601
// local-time text: "HH:MM", then ":SS" when seconds or finer are not zero, then a fraction
// of three, six or nine digits when there is one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::models {

class LocalTime {
 public:
  static constexpr std::int64_t nanosPerDay = 86'400'000'000'000;

  // Midnight.
  constexpr LocalTime() = default;
  // Each field within its range (hour 0..23, minute 0..59, second 0..59, nanosecond
  // 0..999999999); otherwise an ArgumentError naming the field.
  LocalTime(int hour, int minute, int second = 0, int nanosecond = 0);

  static LocalTime ofNanoOfDay(std::int64_t nanoOfDay);

  int hour() const noexcept { return static_cast<int>(nanoOfDay_ / 3'600'000'000'000); }
  int minute() const noexcept { return static_cast<int>(nanoOfDay_ / 60'000'000'000 % 60); }
  int second() const noexcept { return static_cast<int>(nanoOfDay_ / 1'000'000'000 % 60); }
  int nanosecond() const noexcept { return static_cast<int>(nanoOfDay_ % 1'000'000'000); }
  std::int64_t nanoOfDay() const noexcept { return nanoOfDay_; }

  std::string toString() const;
  // Reads what toString writes: "HH:MM", "HH:MM:SS" or "HH:MM:SS." with 1 to 9 digits.
  static std::optional<LocalTime> parse(std::string_view text);

  friend auto operator<=>(const LocalTime&, const LocalTime&) = default;

 private:
  std::int64_t nanoOfDay_ = 0;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::LocalTime> {
  std::size_t operator()(const vostrelle::models::LocalTime& t) const noexcept {
    return std::hash<std::int64_t>{}(t.nanoOfDay());
  }
};
