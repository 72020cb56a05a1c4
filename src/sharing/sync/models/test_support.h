// Sample values of every kind and a table-driven refusal check, shared by the record tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "sharing/sync/models/shared_value.h"

namespace vostrelle::sharing::sync::models::testing_values {

// A text that a reader must refuse, and what the ArgumentError's message must contain.
struct Refusal {
  std::string json;
  std::string message;
};

template <typename Read>
void expectRefusals(Read read, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { read(c.json); }), ::testing::HasSubstr(c.message))
        << c.json;
  }
}

inline SharedAlert fullAlert() {
  return SharedAlert{
      "a1",        "ALARM",           "Wake",    "07:30", -1,     std::nullopt,          std::nullopt,
      "COUNTDOWN", "com.example.app", "Example", "+4411", "Desk", "https://j.example/x", "ZOOM",
      "Join",      "OFF;ALARM",       false};
}

inline SharedTagDefaults fullTagDefaults() {
  SharedTagDefaults d;
  d.isAllDay = false;
  d.startTime = "09:00";
  d.durationMinutes = 45;
  d.dslRule = "every monday";
  d.alerts = {
      fullAlert(),
      SharedAlert{.id = "a2", .type = "NOTIFICATION", .triggerType = "BEFORE_EVENT", .offsetMinutes = 10}};
  d.visibility = std::vector<std::string>{"MONTH=HIDDEN"};
  d.disabledOverallAlerts = {"x"};
  d.location = SharedLocation{"Office", 51.5, -0.125, "4.2", std::nullopt};
  d.excludedMembers = {"m1", "m2"};
  d.notePaths = {"agenda.md"};
  d.links = {SharedTagLink{"l1", "https://x.example", "MEET", "Stand-up"}};
  d.externalCalendars.put("cal-b", "Work");
  d.externalCalendars.put("cal-a", std::nullopt);
  return d;
}

// One value of each of the twelve variants, holding non-default content throughout.
inline std::vector<SharedValue> oneOfEachVariant() {
  return {
      SharedValue::Text{"h\xC3\xA9llo \xF0\x9F\x98\x80"},
      SharedValue::Number{-2147483647 - 1},
      SharedValue::Flag{true},
      SharedValue::Date{"2026-12-12"},
      SharedValue::Time{"18:30"},
      SharedValue::Dates{{"2026-01-02", "2025-12-31"}},
      SharedValue::Alerts{{fullAlert(), SharedAlert{.id = "a3", .type = "ALARM", .time = "08:00"}}},
      SharedValue::TagDefaultsValue{fullTagDefaults()},
      SharedValue::Ids{{"id-1", ""}},
      SharedValue::Tags{{SharedTag{"t1", "Work", "#112233", "#445566"}}},
      SharedValue::Place{SharedLocation{"Home", 0.5, 1e-300, std::nullopt, "2"}},
      SharedValue::Views{{"MONTH", "DAY"}},
  };
}

}  // namespace vostrelle::sharing::sync::models::testing_values
