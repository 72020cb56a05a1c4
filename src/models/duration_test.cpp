#include "models/duration.h"

#include <gtest/gtest.h>

#include <climits>

#include "models/time_with_days.h"

namespace vostrelle::models {
namespace {

TEST(Duration, TextForm) {
  struct Case {
    std::int32_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0m"},
      {59, "0m"},
      {60, "1m"},
      {3599, "59m"},
      {3600, "1h"},
      {3659, "1h"},
      {3660, "1h 1m"},
      {86399, "23h 59m"},
      {86400, "1d"},
      {86460, "1d 1m"},
      {90061, "1d 1h 1m"},
      {-59, "0m"},
      {-90, "-1m"},
      {-3660, "-1h -1m"},
      {-86400, "-1d"},
      {INT32_MIN, "-24855d -3h -14m"},
      {INT32_MAX, "24855d 3h 14m"},
  };
  for (const Case& c : cases) EXPECT_EQ((Duration{c.seconds}).toString(), c.text) << c.seconds;
}

TEST(Duration, EqualityAndHashFollowTheSeconds) {
  EXPECT_EQ(Duration{90}, Duration{90});
  EXPECT_NE(Duration{90}, Duration{-90});
  EXPECT_EQ(std::hash<Duration>{}(Duration{90}), 90u);
}

TEST(TimeWithDays, TextAndEquality) {
  TimeWithDays a{LocalTime(8, 0), 0, std::nullopt};
  EXPECT_EQ(a.toString(), "TimeWithDays(time=08:00, daysOffset=0, zone=null)");
  TimeWithDays b{LocalTime(23, 30, 15), -1, "Europe/Vienna"};
  EXPECT_EQ(b.toString(), "TimeWithDays(time=23:30:15, daysOffset=-1, zone=Europe/Vienna)");
  EXPECT_EQ(a, (TimeWithDays{LocalTime(8, 0), 0, std::nullopt}));
  EXPECT_EQ(std::hash<TimeWithDays>{}(a), std::hash<TimeWithDays>{}(TimeWithDays{LocalTime(8, 0), 0, {}}));
  EXPECT_NE(a, (TimeWithDays{LocalTime(8, 0), 1, std::nullopt}));
  EXPECT_NE(a, (TimeWithDays{LocalTime(8, 0), 0, "UTC"}));
}

}  // namespace
}  // namespace vostrelle::models
