#include "models/date_time_anchor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::models {
namespace {

using namespace std::chrono;

DateTimeAnchor entered() {
  return DateTimeAnchor{2024y / March / 10, LocalTime(9, 30), "Europe/Vienna",    LocalTime(8, 30, 15),
                        "Europe/London",    "London time",    Instant(1710059415)};
}

TEST(LocalTime, IsoTextForms) {
  struct Case {
    LocalTime time;
    const char* text;
  };
  const Case cases[] = {
      {LocalTime(0, 0), "00:00"},
      {LocalTime(9, 5), "09:05"},
      {LocalTime(23, 59, 59), "23:59:59"},
      {LocalTime(12, 0, 0, 500'000'000), "12:00:00.500"},
      {LocalTime(12, 0, 1, 1'000), "12:00:01.000001"},
      {LocalTime(12, 0, 0, 1), "12:00:00.000000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.time.toString(), c.text);
    EXPECT_EQ(LocalTime::parse(c.text), c.time) << c.text;
  }
  EXPECT_EQ(LocalTime::parse("12:00:00.5"), LocalTime(12, 0, 0, 500'000'000));
  for (const char* bad : {"", "9:30", "24:00", "12:60", "12:00:60", "12:00:", "12:00:00.",
                          "12:00:00.1234567890", "12-00", "12:00Z", "+1:00"}) {
    EXPECT_FALSE(LocalTime::parse(bad)) << bad;
  }
  EXPECT_THROW(LocalTime(24, 0), ArgumentError);
  EXPECT_THROW(LocalTime(0, 0, 0, 1'000'000'000), ArgumentError);
}

TEST(IsoDates, DateAndInstantTexts) {
  struct DateCase {
    Date date;
    const char* text;
  };
  const DateCase dates[] = {
      {2024y / March / 10, "2024-03-10"},
      {year{1} / 1 / 1, "0001-01-01"},
      {year{0} / 12 / 31, "0000-12-31"},
      {year{-1} / 12 / 31, "-0001-12-31"},
      {year{10000} / 1 / 1, "+10000-01-01"},
      {year::min() / 1 / 1, "-32767-01-01"},
      {year::max() / 12 / 31, "+32767-12-31"},
      // Years beyond what std::chrono holds, as far as nine digits go.
      {Date{40000, 2, 29}, "+40000-02-29"},
      {Date{-123456, 3, 1}, "-123456-03-01"},
      {Date{Date::kMaxYear, 12, 31}, "+999999999-12-31"},
      {Date{-Date::kMaxYear, 1, 1}, "-999999999-01-01"},
  };
  for (const DateCase& c : dates) {
    EXPECT_EQ(isoDateText(c.date), c.text);
    EXPECT_EQ(parseIsoDate(c.text), c.date) << c.text;
  }
  // A sign only where four digits cannot write the year; no minus zero.
  for (const char* bad : {"", "2024-02-30", "2024-13-01", "24-03-10", "12024-03-10", "+2024-01-01",
                          "+0000-01-01", "-0000-01-01", "-00000-01-01", "+1000000000-01-01", "+40001-02-29",
                          "2024-3-10", "2024-03-10T", "2024/03/10", "+-2024-01-01"}) {
    EXPECT_FALSE(parseIsoDate(bad)) << bad;
  }
  EXPECT_TRUE(parseIsoDate("+09999-01-01"));
  // Day arithmetic agrees with std::chrono where both hold the date.
  for (Date d :
       {Date{2024y / March / 10}, Date{year::min() / 1 / 1}, Date{year::max() / 12 / 31}, Date{0, 2, 29}}) {
    const auto chrono =
        std::chrono::sys_days{year{d.year()} / static_cast<int>(d.month()) / static_cast<int>(d.day())};
    EXPECT_EQ(d.epochDay(), chrono.time_since_epoch().count()) << isoDateText(d);
    EXPECT_EQ(Date::fromEpochDay(d.epochDay()), d);
  }
  EXPECT_EQ(Date::fromEpochDay(Date{Date::kMaxYear, 12, 31}.epochDay() + 1), std::nullopt);
  EXPECT_THROW(Date(2023, 2, 29), ArgumentError);

  struct InstantCase {
    Instant instant;
    const char* text;
  };
  const InstantCase instants[] = {
      {Instant(0), "1970-01-01T00:00:00Z"},
      {Instant(1710059415), "2024-03-10T08:30:15Z"},
      {Instant(-1, 999'000'000), "1969-12-31T23:59:59.999Z"},
      {Instant(Instant::maxEpochSecond, 999'999'999), "+32767-12-31T23:59:59.999999999Z"},
      {Instant(Instant::minEpochSecond), "-32767-01-01T00:00:00Z"},
  };
  for (const InstantCase& c : instants) {
    EXPECT_EQ(c.instant.toString(), c.text);
    EXPECT_EQ(Instant::parse(c.text), c.instant) << c.text;
  }
  EXPECT_EQ(Instant::parse("2024-03-10T09:30:15+01:00"), Instant(1710059415));
  EXPECT_EQ(Instant::parse("2024-03-10T08:30Z"), Instant(1710059400));
  for (const char* bad : {"2024-03-10", "2024-03-10T08:30:15", "2024-03-10T08:30:15+1:00",
                          "+32767-12-31T23:59:59-01:00", "2024-03-10 08:30:15Z"}) {
    EXPECT_FALSE(Instant::parse(bad)) << bad;
  }
  EXPECT_THROW(Instant(Instant::maxEpochSecond + 1), ArgumentError);
  EXPECT_THROW(Instant(INT64_MIN), ArgumentError);
  EXPECT_THROW(Instant(0, -1), ArgumentError);
}

TEST(DateTimeAnchor, JsonRoundTripsWithAbsentFieldsLeftOut) {
  struct Case {
    DateTimeAnchor anchor;
    const char* json;
  };
  const Case cases[] = {
      {DateTimeAnchor{2024y / March / 10, LocalTime(9, 30), "Europe/Vienna", {}, {}, {}, {}},
       R"({"date":"2024-03-10","userTime":"09:30","userTimeZone":"Europe/Vienna"})"},
      {entered(),
       R"({"date":"2024-03-10","userTime":"09:30","userTimeZone":"Europe/Vienna","inputTime":"08:30:15",)"
       R"("inputTimeZone":"Europe/London","inputTimeZoneSaid":"London time","originalUTC":"2024-03-10T08:30:15Z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.anchor.toJson().dump(), c.json);
    EXPECT_EQ(DateTimeAnchor::fromJsonText(c.json), c.anchor) << c.json;
  }
  DateTimeAnchor plain = cases[0].anchor;
  EXPECT_EQ(plain.toJson(JsonDefaults::Write).dump(),
            R"({"date":"2024-03-10","userTime":"09:30","userTimeZone":"Europe/Vienna","inputTime":null,)"
            R"("inputTimeZone":null,"inputTimeZoneSaid":null,"originalUTC":null})");
  EXPECT_EQ(DateTimeAnchor::fromJson(plain.toJson(JsonDefaults::Write)), plain);
  plain.inputTimeZoneSaid = "\xC0\x80";
  EXPECT_EQ(test::errorMessageOf([&] { plain.toJson(); }),
            "DateTimeAnchor: \"inputTimeZoneSaid\" is not well-formed UTF-8");
}

TEST(DateTimeAnchor, RefusesMissingAndMalformedFields) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"userTime":"09:30","userTimeZone":"UTC"})", "DateTimeAnchor: missing required key \"date\""},
      {R"({"date":"2024-03-10","userTimeZone":"UTC"})", "DateTimeAnchor: missing required key \"userTime\""},
      {R"({"date":"2024-03-10","userTime":"09:30"})",
       "DateTimeAnchor: missing required key \"userTimeZone\""},
      {R"({"date":"2024-02-30","userTime":"09:30","userTimeZone":"UTC"})",
       "DateTimeAnchor: \"date\" must be an ISO-8601 calendar date"},
      {R"({"date":"2024-03-10","userTime":"9:30","userTimeZone":"UTC"})",
       "DateTimeAnchor: \"userTime\" must be an ISO-8601 time of day"},
      {R"({"date":"2024-03-10","userTime":"09:30","userTimeZone":7})",
       "DateTimeAnchor: \"userTimeZone\" must be a string"},
      {R"({"date":"2024-03-10","userTime":"09:30","userTimeZone":"UTC","originalUTC":"yesterday"})",
       "DateTimeAnchor: \"originalUTC\" must be an ISO-8601 instant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorMessageOf([&] { DateTimeAnchor::fromJsonText(c.json); }), c.message) << c.json;
  }
}

TEST(DateTimeAnchor, ValueEqualityAndText) {
  EXPECT_EQ(entered(), entered());
  EXPECT_EQ(std::hash<DateTimeAnchor>{}(entered()), std::hash<DateTimeAnchor>{}(entered()));
  DateTimeAnchor other = entered();
  other.inputTimeZoneSaid.reset();
  EXPECT_NE(other, entered());
  EXPECT_EQ(other.toString(),
            "DateTimeAnchor(date=2024-03-10, userTime=09:30, userTimeZone=Europe/Vienna, inputTime=08:30:15, "
            "inputTimeZone=Europe/London, inputTimeZoneSaid=null, originalUTC=2024-03-10T08:30:15Z)");
}

TEST(DateTimeAnchor, FloatingTakesTheSystemZone) {
  auto anchor = DateTimeAnchor::floating(2024y / March / 10, LocalTime(7, 0));
  EXPECT_EQ(anchor.date, 2024y / March / 10);
  EXPECT_EQ(anchor.userTime, LocalTime(7, 0));
  EXPECT_FALSE(anchor.inputTime || anchor.inputTimeZone || anchor.inputTimeZoneSaid || anchor.originalUTC);
  // The machine's zone is where /etc/localtime points into the zone database.
  std::error_code error;
  auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (error) GTEST_SKIP() << "/etc/localtime is not a link into the zone database";
  std::string path = target.string();
  auto at = path.find("zoneinfo/");
  ASSERT_NE(at, std::string::npos) << path;
  EXPECT_EQ(anchor.userTimeZone, path.substr(at + 9));
}

}  // namespace
}  // namespace vostrelle::models
