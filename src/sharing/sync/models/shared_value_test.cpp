#include "sharing/sync/models/shared_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

// A bare member would be ambiguous (a text, a date or a time?); only a variant builds a value.
static_assert(!std::is_constructible_v<SharedValue, std::string>);
static_assert(!std::is_constructible_v<SharedValue, bool>);
static_assert(std::is_constructible_v<SharedValue, SharedValue::Date>);

struct ValueHash {
  std::size_t operator()(const SharedValue& v) const { return v.hash(); }
};

TEST(SharedValue, EveryVariantRoundTripsInBothWriteModes) {
  const char* expectedTypes[] = {"text",   "number",      "flag", "date", "time",  "dates",
                                 "alerts", "tagDefaults", "ids",  "tags", "place", "views"};
  auto values = testing_values::oneOfEachVariant();
  ASSERT_EQ(values.size(), 12u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const SharedValue& value = values[i];
    EXPECT_EQ(value.typeName(), expectedTypes[i]);
    for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
      Json json = value.toJson(mode);
      ASSERT_EQ(json.size(), 2u);
      EXPECT_EQ(json.begin().key(), "type");
      EXPECT_EQ(json["type"], expectedTypes[i]);
      // Through text as well as through the tree: what is written is what is read.
      SharedValue back = SharedValue::fromJson(parseJson(json.dump(), "Test"));
      EXPECT_EQ(back, value) << json.dump();
      EXPECT_EQ(back.hash(), value.hash());
    }
  }
  // Distinct variants never compare equal, even with the same characters.
  std::unordered_set<SharedValue, ValueHash> set(values.begin(), values.end());
  EXPECT_EQ(set.size(), values.size());
  EXPECT_NE(SharedValue(SharedValue::Text{"2026-12-12"}), SharedValue(SharedValue::Date{"2026-12-12"}));
  EXPECT_NE(SharedValue(SharedValue::Ids{{"a"}}), SharedValue(SharedValue::Views{{"a"}}));
  EXPECT_NE(SharedValue(SharedValue::Dates{{"2026-01-02", "2025-12-31"}}),
            SharedValue(SharedValue::Dates{{"2025-12-31", "2026-01-02"}}));
}

// Tag defaults and places are held out of line; they still compare, copy and move as values.
TEST(SharedValue, OutOfLineVariantsBehaveAsValues) {
  const SharedLocation home{"Home", 0.5, std::nullopt, std::nullopt, std::nullopt};
  SharedLocation elsewhere = home;
  elsewhere.latitude = 0.25;
  EXPECT_EQ(SharedValue(SharedValue::Place{home}), SharedValue(SharedValue::Place{home}));
  EXPECT_NE(SharedValue(SharedValue::Place{home}), SharedValue(SharedValue::Place{elsewhere}));
  SharedTagDefaults otherDefaults = testing_values::fullTagDefaults();
  otherDefaults.notePaths.push_back("more");
  EXPECT_NE(SharedValue(SharedValue::TagDefaultsValue{testing_values::fullTagDefaults()}),
            SharedValue(SharedValue::TagDefaultsValue{otherDefaults}));

  SharedValue source = SharedValue::TagDefaultsValue{testing_values::fullTagDefaults()};
  SharedValue copy = source;
  SharedValue moved = std::move(source);
  EXPECT_EQ(copy, moved);
  // A moved-from value still holds its content rather than an empty box.
  EXPECT_EQ(source.toJson(), moved.toJson());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.as<SharedValue::TagDefaultsValue>()->value->notePaths,
            testing_values::fullTagDefaults().notePaths);
}

TEST(SharedValue, WritesTheDocumentedShape) {
  EXPECT_EQ(SharedValue(SharedValue::Text{""}).toJson().dump(), R"({"type":"text","value":""})");
  EXPECT_EQ(SharedValue(SharedValue::Number{7}).toJson().dump(), R"({"type":"number","value":7})");
  EXPECT_EQ(SharedValue(SharedValue::Dates{{}}).toJson().dump(), R"({"type":"dates","isoDates":[]})");
  EXPECT_EQ(SharedValue(SharedValue::Time{"09:05"}).toJson().dump(), R"({"type":"time","isoTime":"09:05"})");
  // Nested records leave defaults out unless asked; the key itself is always written.
  SharedValue defaults = SharedValue::TagDefaultsValue{SharedTagDefaults{}};
  EXPECT_EQ(defaults.toJson().dump(), R"({"type":"tagDefaults","value":{}})");
  EXPECT_EQ(defaults.toJson(JsonDefaults::Write)["value"].size(), 12u);
  SharedValue place =
      SharedValue::Place{SharedLocation{"Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(place.toJson().dump(), R"({"type":"place","value":{"displayText":"Home"}})");
  EXPECT_EQ(
      place.toJson(JsonDefaults::Write).dump(),
      R"({"type":"place","value":{"displayText":"Home","latitude":null,"longitude":null,"room":null,"floor":null}})");
}

TEST(SharedValue, ReadsTypeAnywhereAndIgnoresOtherMembers) {
  EXPECT_EQ(SharedValue::fromJson(Json::parse(R"({"value":"x","type":"text"})")),
            SharedValue(SharedValue::Text{"x"}));
  SharedValue withExtra =
      SharedValue::fromJson(Json::parse(R"({"type":"text","value":"x","more":[1,{"a":2}]})"));
  EXPECT_EQ(withExtra, SharedValue(SharedValue::Text{"x"}));
  EXPECT_EQ(withExtra.toJson().dump(), R"({"type":"text","value":"x"})");
  EXPECT_EQ(SharedValue::fromJson(Json::parse(R"({"type":"number","value":2147483647})")),
            SharedValue(SharedValue::Number{2147483647}));
  EXPECT_EQ(SharedValue::fromJson(Json::parse(R"({"type":"dates","isoDates":[]})")),
            SharedValue(SharedValue::Dates{{}}));
  // Date and time texts are carried as they are.
  EXPECT_EQ(SharedValue::fromJson(Json::parse(R"({"type":"date","isoDate":"not a date"})")),
            SharedValue(SharedValue::Date{"not a date"}));
  auto value = SharedValue::fromJson(Json::parse(R"({"type":"flag","value":false})"));
  ASSERT_TRUE(value.is<SharedValue::Flag>());
  EXPECT_FALSE(value.as<SharedValue::Flag>()->value);
  EXPECT_EQ(value.as<SharedValue::Text>(), nullptr);
}

TEST(SharedValue, RefusesWhatDoesNotRead) {
  testing_values::expectRefusals(
      [](const std::string& text) { SharedValue::fromJson(Json::parse(text)); },
      {
          {R"(["text","x"])", "SharedValue: not a JSON object"},
          {R"(null)", "SharedValue: not a JSON object"},
          {R"({"value":"x"})", "SharedValue: missing required key \"type\""},
          {R"({"type":7,"value":"x"})", "SharedValue: \"type\" must be a string"},
          {R"({"type":"Text","value":"x"})", "SharedValue: \"type\" names no variant"},
          {R"({"type":"string","value":"x"})", "SharedValue: \"type\" names no variant"},
          {R"({"type":"text"})", "SharedValue: missing required key \"value\""},
          {R"({"type":"date","value":"2026-01-01"})", "SharedValue: missing required key \"isoDate\""},
          {R"({"type":"number","value":2147483648})", "\"value\" must be a 32-bit signed integer"},
          {R"({"type":"number","value":1.5})", "\"value\" must be a 32-bit signed integer"},
          {R"({"type":"number","value":"5"})", "\"value\" must be a 32-bit signed integer"},
          {R"({"type":"flag","value":null})", "\"value\" must be true or false"},
          {R"({"type":"flag","value":"true"})", "\"value\" must be true or false"},
          {R"({"type":"text","value":5})", "\"value\" must be a string"},
          {R"({"type":"text","value":null})", "\"value\" must be a string"},
          {R"({"type":"dates","isoDates":["2026-01-01",5]})",
           "SharedValue: \"isoDates\"[1] must be a string"},
          {R"({"type":"ids","values":["a",null]})", "SharedValue: \"values\"[1] must be a string"},
          {R"({"type":"views","values":"MONTH"})", "\"values\" must be an array"},
          {R"({"type":"alerts","values":[{"id":"a"}]})",
           "SharedValue: \"values\"[0]: SharedAlert: missing required key \"type\""},
          {R"({"type":"tags","values":[{"id":"t","name":"n","lightColourHex":"#fff"}]})",
           "SharedTag: missing required key \"darkColourHex\""},
          {R"({"type":"place","value":{"latitude":1}})",
           "SharedLocation: missing required key \"displayText\""},
          {R"({"type":"place","value":null})", "SharedLocation: not a JSON object"},
          {R"({"type":"tagDefaults","value":{"minutes":1.5}})",
           "SharedTagDefaults: \"minutes\" must be a 32-bit"},
      });
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
