#include "sharing/sync/models/shared_tag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

using testing::HasSubstr;

TEST(SharedTag, TagAndLinkRoundTripWithTheirDefaults) {
  SharedTag tag{"t1", "Work", "#112233", "#445566"};
  EXPECT_EQ(tag.toJson().dump(),
            R"({"id":"t1","name":"Work","lightColourHex":"#112233","darkColourHex":"#445566"})");
  EXPECT_EQ(SharedTag::fromJson(tag.toJson()), tag);
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([] {
                SharedTag::fromJson(Json::parse(R"({"id":"t","name":"n","lightColourHex":"#fff"})"));
              }),
              HasSubstr("SharedTag: missing required key \"darkColourHex\""));

  SharedTagLink link = SharedTagLink::fromJson(Json::parse(R"({"url":"https://x","id":"l"})"));
  EXPECT_EQ(link, (SharedTagLink{"l", "https://x", "OTHER", ""}));
  EXPECT_EQ(link.toJson().dump(), R"({"id":"l","url":"https://x"})");
  EXPECT_EQ(link.toJson(JsonDefaults::Write).dump(),
            R"({"id":"l","url":"https://x","kind":"OTHER","title":""})");
  SharedTagLink full{"l", "u", "TEAMS", "Call"};
  EXPECT_EQ(SharedTagLink::fromJson(full.toJson()), full);
  EXPECT_THAT(test::errorMessageOf<ArgumentError>(
                  [] { SharedTagLink::fromJson(Json::parse(R"({"id":"l","url":"u","kind":null})")); }),
              HasSubstr("SharedTagLink: \"kind\" must be a string"));
}

TEST(SharedTagDefaults, EmptyObjectIsTheDefaultValue) {
  SharedTagDefaults read = SharedTagDefaults::fromJson(Json::object());
  EXPECT_EQ(read, SharedTagDefaults{});
  EXPECT_EQ(read.hash(), SharedTagDefaults{}.hash());
  EXPECT_EQ(SharedTagDefaults{}.toJson().dump(), "{}");
  EXPECT_EQ(
      SharedTagDefaults{}.toJson(JsonDefaults::Write).dump(),
      R"({"allDay":null,"start":null,"minutes":null,"rule":null,"alerts":[],"views":null,"offOverall":[],)"
      R"("location":null,"excludedMembers":[],"notePaths":[],"links":[],"externalCalendars":{}})");
  EXPECT_EQ(SharedTagDefaults::fromJson(SharedTagDefaults{}.toJson(JsonDefaults::Write)),
            SharedTagDefaults{});
}

TEST(SharedTagDefaults, EmptyViewsDiffersFromAbsentViews) {
  SharedTagDefaults empty = SharedTagDefaults::fromJson(Json::parse(R"({"views":[]})"));
  ASSERT_TRUE(empty.visibility.has_value());
  EXPECT_TRUE(empty.visibility->empty());
  EXPECT_NE(empty, SharedTagDefaults{});
  EXPECT_EQ(empty.toJson().dump(), R"({"views":[]})");
  EXPECT_FALSE(SharedTagDefaults::fromJson(Json::parse(R"({"views":null})")).visibility.has_value());
}

TEST(SharedTagDefaults, FullValueRoundTripsKeepingOrder) {
  SharedTagDefaults full = testing_values::fullTagDefaults();
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    Json json = full.toJson(mode);
    EXPECT_EQ(json.size(), 12u);
    SharedTagDefaults back = SharedTagDefaults::fromJson(parseJson(json.dump(), "Test"));
    EXPECT_EQ(back, full);
    EXPECT_EQ(back.externalCalendars.entries(), full.externalCalendars.entries());
  }
  // Nested records follow the writer's mode.
  EXPECT_FALSE(full.toJson()["alerts"][1].contains("title"));
  EXPECT_TRUE(full.toJson(JsonDefaults::Write)["alerts"][1]["title"] == "");
  EXPECT_EQ(full.toJson()["externalCalendars"].dump(), R"({"cal-b":"Work","cal-a":null})");
}

TEST(SharedTagDefaults, ExternalCalendarsCompareAsAMap) {
  SharedTagDefaults a, b;
  a.externalCalendars.put("x", "1");
  a.externalCalendars.put("y", std::nullopt);
  b.externalCalendars.put("y", std::nullopt);
  b.externalCalendars.put("x", "1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.externalCalendars.put("x", "2");
  EXPECT_NE(a, b);
  EXPECT_EQ(b.externalCalendars.entries().back().first, "x");
}

TEST(SharedTagDefaults, RefusesNullsAndBadNestedRecords) {
  testing_values::expectRefusals(
      [](const std::string& text) { SharedTagDefaults::fromJson(Json::parse(text)); },
      {
          {R"({"alerts":null})", "SharedTagDefaults: \"alerts\" must be an array"},
          {R"({"offOverall":null})", "SharedTagDefaults: \"offOverall\" must be an array"},
          {R"({"notePaths":[null]})", "SharedTagDefaults: \"notePaths\"[0] must be a string"},
          {R"({"externalCalendars":null})", "SharedTagDefaults: \"externalCalendars\" must be an object"},
          {R"({"externalCalendars":{"a":1}})",
           "SharedTagDefaults: \"externalCalendars\"[0] must be a string"},
          {R"({"alerts":[{"id":"a","type":"ALARM"},{"id":"b"}]})",
           "SharedTagDefaults: \"alerts\"[1]: SharedAlert: missing required key \"type\""},
          {R"({"links":[{"id":"l"}]})",
           "SharedTagDefaults: \"links\"[0]: SharedTagLink: missing required key \"url\""},
          {R"({"location":{"displayText":1}})",
           "SharedTagDefaults: \"location\": SharedLocation: \"displayText\" must be a string"},
          {R"({"allDay":"yes"})", "SharedTagDefaults: \"allDay\" must be true or false"},
          {R"([])", "SharedTagDefaults: not a JSON object"},
      });
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
