#include "sharing/sync/models/shared_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

TEST(SharedAlert, MinimalObjectTakesEveryDefault) {
  SharedAlert alert = SharedAlert::fromJson(Json::parse(R"({"id":"a","type":"ALARM"})"));
  EXPECT_EQ(alert, (SharedAlert{.id = "a", .type = "ALARM"}));
  EXPECT_EQ(alert.title, "");
  EXPECT_FALSE(alert.time);
  EXPECT_EQ(alert.daysOffset, 0);
  EXPECT_FALSE(alert.triggerType || alert.offsetMinutes || alert.launchPackage || alert.launchLabel ||
               alert.callNumber || alert.callName || alert.joinUrl || alert.joinKind || alert.linkTitle ||
               alert.rings);
  EXPECT_EQ(alert.displayStyle, "STANDARD");
  EXPECT_TRUE(alert.enabled);
  // Content is not checked: an unknown alert type is kept.
  EXPECT_EQ(SharedAlert::fromJson(Json::parse(R"({"id":"","type":"BELL"})")).type, "BELL");
}

TEST(SharedAlert, WritesShortKeysLeavingDefaultsOutUnlessAsked) {
  SharedAlert minimal{.id = "a", .type = "ALARM"};
  EXPECT_EQ(minimal.toJson().dump(), R"({"id":"a","type":"ALARM"})");
  EXPECT_EQ(minimal.toJson(JsonDefaults::Write).dump(),
            R"({"id":"a","type":"ALARM","title":"","at":null,"days":0,"trigger":null,"offset":null,)"
            R"("style":"STANDARD","app":null,"appLabel":null,"call":null,"callName":null,"join":null,)"
            R"("joinKind":null,"linkTitle":null,"rings":null,"on":true})");

  SharedAlert full = testing_values::fullAlert();
  full.triggerType = "AFTER_EVENT";
  full.offsetMinutes = 0;
  Json json = full.toJson();
  EXPECT_EQ(json.size(), 17u);
  EXPECT_EQ(json["at"], "07:30");
  EXPECT_EQ(json["on"], false);
  EXPECT_EQ(json["offset"], 0);
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    EXPECT_EQ(SharedAlert::fromJson(parseJson(full.toJson(mode).dump(), "Test")), full);
    EXPECT_EQ(SharedAlert::fromJson(minimal.toJson(mode)), minimal);
  }
  SharedAlert other = full;
  other.enabled = true;
  EXPECT_NE(other, full);
}

TEST(SharedAlert, RefusesNullsAndWrongKinds) {
  testing_values::expectRefusals(
      [](const std::string& text) { SharedAlert::fromJson(Json::parse(text)); },
      {
          {R"({"id":"a"})", "SharedAlert: missing required key \"type\""},
          {R"({"title":"t"})", "SharedAlert: missing required keys \"id\", \"type\""},
          {R"({"id":"a","type":"ALARM","on":null})", "SharedAlert: \"on\" must be true or false"},
          {R"({"id":"a","type":"ALARM","title":null})", "SharedAlert: \"title\" must be a string"},
          {R"({"id":"a","type":"ALARM","style":null})", "SharedAlert: \"style\" must be a string"},
          {R"({"id":"a","type":"ALARM","days":null})",
           "SharedAlert: \"days\" must be a 32-bit signed integer"},
          {R"({"id":"a","type":"ALARM","offset":2.5})",
           "SharedAlert: \"offset\" must be a 32-bit signed integer"},
          {R"({"id":"a","type":"ALARM","at":730})", "SharedAlert: \"at\" must be a string"},
          {R"({"id":"a","type":null})", "SharedAlert: \"type\" must be a string"},
      });
  SharedAlert off =
      SharedAlert::fromJson(Json::parse(R"({"id":"a","type":"ALARM","on":false,"at":null,"x":1})"));
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.time);
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
