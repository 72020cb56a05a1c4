#include "models/local_time.h"

#include <cstdio>

#include "base/errors.h"

namespace vostrelle::models {

namespace {

void check(std::string_view field, int value, int max) {
  if (value < 0 || value > max) {
    throw ArgumentError(std::string(field) + " must be in 0.." + std::to_string(max) + ", was " +
                        std::to_string(value));
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly two ASCII digits at text[at].
std::optional<int> twoDigits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) return std::nullopt;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

LocalTime::LocalTime(int hour, int minute, int second, int nanosecond) {
  check("hour", hour, 23);
  check("minute", minute, 59);
  check("second", second, 59);
  check("nanosecond", nanosecond, 999'999'999);
  nanoOfDay_ = ((std::int64_t{hour} * 60 + minute) * 60 + second) * 1'000'000'000 + nanosecond;
}

LocalTime LocalTime::ofNanoOfDay(std::int64_t nanoOfDay) {
  if (nanoOfDay < 0 || nanoOfDay >= nanosPerDay) {
    throw ArgumentError("nanoOfDay must be in 0.." + std::to_string(nanosPerDay - 1) + ", was " +
                        std::to_string(nanoOfDay));
  }
  LocalTime t;
  t.nanoOfDay_ = nanoOfDay;
  return t;
}

std::string LocalTime::toString() const {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%02d:%02d", hour(), minute());
  std::string text(buffer, static_cast<std::size_t>(n));
  int s = second(), nano = nanosecond();
  if (s == 0 && nano == 0) return text;
  n = std::snprintf(buffer, sizeof buffer, ":%02d", s);
  text.append(buffer, static_cast<std::size_t>(n));
  if (nano == 0) return text;
  if (nano % 1'000'000 == 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%03d", nano / 1'000'000);
  } else if (nano % 1'000 == 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%06d", nano / 1'000);
  } else {
    n = std::snprintf(buffer, sizeof buffer, ".%09d", nano);
  }
  text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::optional<LocalTime> LocalTime::parse(std::string_view text) {
  auto hour = twoDigits(text, 0);
  auto minute = twoDigits(text, 3);
  if (!hour || !minute || text[2] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
  int second = 0, nano = 0;
  if (text.size() > 5) {
    auto s = twoDigits(text, 6);
    if (text[5] != ':' || !s || *s > 59) return std::nullopt;
    second = *s;
    if (text.size() > 8) {
      std::size_t digits = text.size() - 9;
      if (text[8] != '.' || digits < 1 || digits > 9) return std::nullopt;
      for (std::size_t i = 0; i < 9; ++i) {
        char c = i < digits ? text[9 + i] : '0';
        if (!isDigit(c)) return std::nullopt;
        nano = nano * 10 + (c - '0');
      }
    }
  }
  return LocalTime(*hour, *minute, second, nano);
}

}  // namespace vostrelle::models
