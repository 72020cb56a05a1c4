#include "models/iso_dates.h"

#include <cstdio>

#include "base/errors.h"
#include "models/local_time.h"

namespace vostrelle::models {

namespace {

using namespace std::chrono;

constexpr std::int64_t secondsPerDay = 86'400;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::int64_t epochSecondOf(const Date& date) {
  return date.epochDay() * secondsPerDay;
}

bool isLeapYear(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a date, and back: H. Hinnant's civil calendar algorithms, in 64 bits
// so that every year a Date holds fits.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Floor division, so that instants before 1970 land on the day they belong to.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

Date::Date(std::int32_t year, unsigned month, unsigned day) : year_(year), month_(month), day_(day) {
  if (year < -kMaxYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month)) {
    throw ArgumentError("not a date: " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                        std::to_string(day));
  }
}

Date::Date(const std::chrono::year_month_day& date)
    : Date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
           static_cast<unsigned>(date.day())) {}

std::optional<Date> Date::fromEpochDay(std::int64_t day) {
  static const std::int64_t first = daysFromCivil(-kMaxYear, 1, 1);
  static const std::int64_t last = daysFromCivil(kMaxYear, 12, 31);
  if (day < first || day > last) return std::nullopt;
  const Civil civil = civilFromDays(day);
  return Date(static_cast<std::int32_t>(civil.year), civil.month, civil.day);
}

std::int64_t Date::epochDay() const noexcept {
  return daysFromCivil(year_, month_, day_);
}

std::string isoDateText(const Date& date) {
  const std::int32_t y = date.year();
  char buffer[32];
  int n;
  if (y > 9999) {
    n = std::snprintf(buffer, sizeof buffer, "+%d", y);
  } else if (y < 0) {
    n = std::snprintf(buffer, sizeof buffer, "-%04d", -y);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%04d", y);
  }
  std::string text(buffer, static_cast<std::size_t>(n));
  n = std::snprintf(buffer, sizeof buffer, "-%02u-%02u", date.month(), date.day());
  text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The year is four digits without a sign; with more digits it takes a sign, "+" only then (a
// year that four digits can write is written without one); a negative year takes "-" and at
// least four digits, and minus zero is no year.
std::optional<Date> parseIsoDate(std::string_view text) {
  std::size_t at = 0;
  const bool plus = !text.empty() && text[0] == '+';
  const bool minus = !text.empty() && text[0] == '-';
  if (plus || minus) at = 1;
  const std::size_t yearEnd = text.find('-', at);
  if (yearEnd == std::string_view::npos) return std::nullopt;
  const std::size_t digits = yearEnd - at;
  // Nine digits bound the value well inside 32 bits before the range check.
  if (digits < 4 || digits > 9 || (plus && digits == 4) || (!plus && !minus && digits != 4)) {
    return std::nullopt;
  }
  std::int32_t y = 0;
  for (std::size_t i = at; i < yearEnd; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    y = y * 10 + (text[i] - '0');
  }
  if (minus) {
    if (y == 0) return std::nullopt;
    y = -y;
  }
  std::string_view rest = text.substr(yearEnd);
  if (rest.size() != 6 || rest[0] != '-' || rest[3] != '-') return std::nullopt;
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    if (!isDigit(rest[i])) return std::nullopt;
  }
  const auto m = static_cast<unsigned>((rest[1] - '0') * 10 + (rest[2] - '0'));
  const auto d = static_cast<unsigned>((rest[4] - '0') * 10 + (rest[5] - '0'));
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return Date(y, m, d);
}

Instant::Instant(std::int64_t epochSecond, std::int32_t nanos) : epochSecond_(epochSecond), nanos_(nanos) {
  if (epochSecond < minEpochSecond || epochSecond > maxEpochSecond) {
    throw ArgumentError("epochSecond must be in " + std::to_string(minEpochSecond) + ".." +
                        std::to_string(maxEpochSecond) + ", was " + std::to_string(epochSecond));
  }
  if (nanos < 0 || nanos > 999'999'999) {
    throw ArgumentError("nanos must be in 0..999999999, was " + std::to_string(nanos));
  }
}

std::string Instant::toString() const {
  std::int64_t days = floorDiv(epochSecond_, secondsPerDay);
  std::int64_t secondOfDay = epochSecond_ - days * secondsPerDay;
  const Date date = *Date::fromEpochDay(days);
  LocalTime time = LocalTime::ofNanoOfDay(secondOfDay * 1'000'000'000 + nanos_);
  std::string text = isoDateText(date) + "T" + time.toString();
  // The instant text always shows seconds.
  if (time.second() == 0 && time.nanosecond() == 0) text += ":00";
  return text + "Z";
}

std::optional<Instant> Instant::parse(std::string_view text) {
  std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = parseIsoDate(text.substr(0, t));
  if (!date) return std::nullopt;
  std::string_view rest = text.substr(t + 1);
  std::int64_t offsetSeconds = 0;
  std::string_view timeText;
  if (!rest.empty() && rest.back() == 'Z') {
    timeText = rest.substr(0, rest.size() - 1);
  } else {
    if (rest.size() < 6) return std::nullopt;
    std::string_view offset = rest.substr(rest.size() - 6);
    if ((offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return std::nullopt;
    auto hm = LocalTime::parse(offset.substr(1));
    if (!hm || hm->hour() > 18) return std::nullopt;
    offsetSeconds = (hm->hour() * 60 + hm->minute()) * 60;
    if (offset[0] == '-') offsetSeconds = -offsetSeconds;
    timeText = rest.substr(0, rest.size() - 6);
  }
  auto time = LocalTime::parse(timeText);
  if (!time) return std::nullopt;
  std::int64_t nanoOfDay = time->nanoOfDay();
  std::int64_t second = epochSecondOf(*date) + nanoOfDay / 1'000'000'000 - offsetSeconds;
  if (second < minEpochSecond || second > maxEpochSecond) return std::nullopt;
  return Instant(second, static_cast<std::int32_t>(nanoOfDay % 1'000'000'000));
}

std::size_t hashDate(const Date& date) noexcept {
  std::size_t h = static_cast<std::size_t>(date.year());
  h = h * 31u + date.month();
  return h * 31u + date.day();
}

}  // namespace vostrelle::models
