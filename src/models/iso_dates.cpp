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
  return std::int64_t{sys_days(date).time_since_epoch().count()} * secondsPerDay;
}

// Floor division, so that instants before 1970 land on the day they belong to.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::string isoDateText(const Date& date) {
  int y = static_cast<int>(date.year());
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
  n = std::snprintf(buffer, sizeof buffer, "-%02u-%02u", static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()));
  text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::optional<Date> parseIsoDate(std::string_view text) {
  std::size_t at = 0;
  bool negative = false, sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = true;
    negative = text[0] == '-';
    at = 1;
  }
  std::size_t yearEnd = text.find('-', at);
  if (yearEnd == std::string_view::npos) return std::nullopt;
  std::size_t digits = yearEnd - at;
  // Four digits exactly without a sign; a signed year has at least four. Five digits bound
  // the value well inside int before the range check.
  if (digits < 4 || digits > 5 || (!sign && digits != 4)) return std::nullopt;
  int y = 0;
  for (std::size_t i = at; i < yearEnd; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    y = y * 10 + (text[i] - '0');
  }
  if (negative) y = -y;
  if (y < static_cast<int>(year::min()) || y > static_cast<int>(year::max())) return std::nullopt;
  std::string_view rest = text.substr(yearEnd);
  if (rest.size() != 6 || rest[0] != '-' || rest[3] != '-') return std::nullopt;
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    if (!isDigit(rest[i])) return std::nullopt;
  }
  unsigned m = static_cast<unsigned>((rest[1] - '0') * 10 + (rest[2] - '0'));
  unsigned d = static_cast<unsigned>((rest[4] - '0') * 10 + (rest[5] - '0'));
  Date date{year{y}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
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
  Date date{sys_days{std::chrono::days{days}}};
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
  std::size_t h = static_cast<std::size_t>(static_cast<int>(date.year()));
  h = h * 31u + static_cast<unsigned>(date.month());
  return h * 31u + static_cast<unsigned>(date.day());
}

}  // namespace vostrelle::models
