#include "sharing/sync/models/state_checkpoint.h"

// GCC 12 takes the shared device id texts of stamps in initializer lists for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

const std::string kHead(64, 'a');

StateCheckpoint fullCheckpoint() {
  StateCheckpoint checkpoint;
  checkpoint.lanes.put("device-00000000000000ff", CheckpointLane{12, kHead});
  checkpoint.lanes.put("device-0000000000000001", CheckpointLane{0, ""});
  CheckpointRecord record{"event:1", {}, SharedStamp{9, "b"}};
  auto values = testing_values::oneOfEachVariant();
  for (std::size_t i = 0; i < values.size(); ++i) {
    record.fields.push_back(CheckpointField{static_cast<SharedField::Entry>(i),
                                            SharedStamp{static_cast<std::int64_t>(i), "a"}, values[i]});
  }
  record.fields.push_back(CheckpointField{SharedField::TITLE, SharedStamp{-3, "c"}, std::nullopt});
  checkpoint.records = {record, CheckpointRecord{"tag:2", {}, std::nullopt}};
  return checkpoint;
}

TEST(StateCheckpoint, RoundTripsInBothWriteModes) {
  StateCheckpoint checkpoint = fullCheckpoint();
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    std::string text = checkpoint.toJsonText(mode);
    StateCheckpoint back = StateCheckpoint::fromJsonText(text);
    EXPECT_EQ(back, checkpoint);
    EXPECT_EQ(back.hash(), checkpoint.hash());
    EXPECT_EQ(back.lanes.entries(), checkpoint.lanes.entries());
    EXPECT_EQ(back.toJsonText(mode), text);
  }
}

TEST(StateCheckpoint, LeavesNullsOutUnlessWritingDefaults) {
  StateCheckpoint checkpoint;
  checkpoint.lanes.put("device-a", CheckpointLane{0, "h"});
  checkpoint.records = {
      CheckpointRecord{"r", {CheckpointField{SharedField::SLUG, {1, "d"}, std::nullopt}}, std::nullopt}};
  EXPECT_EQ(
      checkpoint.toJsonText(),
      R"({"l":{"device-a":{"c":0,"h":"h"}},"r":[{"id":"r","f":[{"n":"SLUG","s":{"counter":1,"deviceId":"d"}}]}]})");
  EXPECT_EQ(
      checkpoint.toJsonText(JsonDefaults::Write),
      R"({"l":{"device-a":{"c":0,"h":"h"}},"r":[{"id":"r","f":[{"n":"SLUG","s":{"counter":1,"deviceId":"d"},)"
      R"("v":null}],"t":null}]})");
  EXPECT_EQ(StateCheckpoint{}.toJsonText(), R"({"l":{},"r":[]})");
}

TEST(StateCheckpoint, ReadsTheCompactForm) {
  auto checkpoint = StateCheckpoint::fromJsonText(R"({"r":[],"x":true,"l":{"device-1":{"h":"ab","c":3}}})");
  ASSERT_EQ(checkpoint.lanes.size(), 1u);
  EXPECT_EQ(*checkpoint.lanes.find("device-1"), (CheckpointLane{3, "ab"}));
  EXPECT_TRUE(checkpoint.records.empty());

  auto record = CheckpointRecord::fromJson(Json::parse(R"({"id":"r","f":[
      {"n":"TITLE","s":{"counter":1,"deviceId":"d"}},
      {"n":"SLUG","s":{"counter":2,"deviceId":"d"},"v":null}]})"));
  EXPECT_EQ(record.fields, (std::vector<CheckpointField>{{SharedField::TITLE, {1, "d"}, std::nullopt},
                                                         {SharedField::SLUG, {2, "d"}, std::nullopt}}));
  EXPECT_FALSE(record.tombstone.has_value());
  EXPECT_FALSE(
      CheckpointRecord::fromJson(Json::parse(R"({"id":"r","f":[],"t":null})")).tombstone.has_value());
}

TEST(StateCheckpoint, LenientFieldsDropExactlyTheBadElements) {
  auto record = CheckpointRecord::fromJson(Json::parse(R"({"id":"r","t":{"counter":7,"deviceId":"z"},"f":[
      {"n":"TITLE","s":{"counter":1,"deviceId":"d"},"v":{"type":"text","value":"first"}},
      {"n":"NO_SUCH_FIELD","s":{"counter":1,"deviceId":"d"},"v":{"type":"text","value":"x"}},
      {"n":"SLUG","v":{"type":"text","value":"no stamp"}},
      {"n":"KIND","s":{"counter":1,"deviceId":"d"},"v":{"type":"mystery","value":"x"}},
      {"n":"KIND","s":{"counter":1.5,"deviceId":"d"}},
      {"n":3,"s":{"counter":1,"deviceId":"d"}},
      null, [], "TITLE",
      {"n":"NOTE_BODY","s":{"counter":2,"deviceId":"d"},"v":{"type":"text","value":"third"}}]})"));
  EXPECT_EQ(record.fields,
            (std::vector<CheckpointField>{{SharedField::TITLE, {1, "d"}, SharedValue::Text{"first"}},
                                          {SharedField::NOTE_BODY, {2, "d"}, SharedValue::Text{"third"}}}));
  EXPECT_EQ(record.tombstone, (SharedStamp{7, "z"}));
}

// A lane count is any 32-bit signed integer; one below 1 stands for a lane without a base, which
// the engine's seeding decides, so it does not cost the checkpoint's records.
TEST(StateCheckpoint, LaneCountsBelowOneRead) {
  const StateCheckpoint checkpoint = StateCheckpoint::fromJsonText(
      R"({"l":{"device-1":{"c":-1,"h":"ab"},"device-2":{"c":-2147483648,"h":""}},"r":[{"id":"r","f":[]}]})");
  EXPECT_EQ(checkpoint.lanes.entries(),
            (std::vector<std::pair<std::string, CheckpointLane>>{
                {"device-1", CheckpointLane{-1, "ab"}}, {"device-2", CheckpointLane{-2147483648, ""}}}));
  EXPECT_EQ(checkpoint.records.size(), 1u);
}

TEST(StateCheckpoint, StrictPartsFailTheWholeCheckpoint) {
  testing_values::expectRefusals(
      [](const std::string& text) { StateCheckpoint::fromJsonText(text); },
      {
          {R"({"l":{}})", "StateCheckpoint: missing required key \"r\""},
          {R"({})", "StateCheckpoint: missing required keys \"l\", \"r\""},
          {R"({"l":{"device-1":{"c":1}},"r":[]})",
           "StateCheckpoint: \"l\"[0]: CheckpointLane: missing required key \"h\""},
          {R"({"l":{"device-1":{"c":2147483648,"h":"ab"}},"r":[]})",
           "CheckpointLane: \"c\" must be a 32-bit signed"},
          {R"({"l":{"device-1":{"c":"1","h":"ab"}},"r":[]})",
           "CheckpointLane: \"c\" must be a 32-bit signed"},
          {R"({"l":[],"r":[]})", "StateCheckpoint: \"l\" must be an object"},
          {R"({"l":{},"r":{}})", "StateCheckpoint: \"r\" must be an array"},
          {R"({"l":{},"r":null})", "StateCheckpoint: \"r\" must be an array"},
          {R"({"l":{},"r":[{"id":"r","f":{}}]})",
           "StateCheckpoint: \"r\"[0]: CheckpointRecord: \"f\" element is not a JSON array"},
          {R"({"l":{},"r":[{"id":"r","f":null}]})", "CheckpointRecord: \"f\" element is not a JSON array"},
          {R"({"l":{},"r":[{"f":[]}]})",
           "StateCheckpoint: \"r\"[0]: CheckpointRecord: missing required key \"id\""},
          {R"({"l":{},"r":[{"id":"r","f":[],"t":{"counter":1}}]})",
           "CheckpointRecord: \"t\": SharedStamp: missing required key \"deviceId\""},
          {R"({"l":{},"r":[{"id":"r","f":[]},7]})",
           "StateCheckpoint: \"r\"[1]: CheckpointRecord: not a JSON object"},
          {R"("checkpoint")", "StateCheckpoint: not a JSON object"},
      });
}

TEST(StateCheckpoint, MailboxBuildsOneOwnLaneAndNoRecords) {
  // The form the relay mailbox builds directly when it catches up on its own lane.
  StateCheckpoint own{StateCheckpoint::Lanes{{"device-0123456789abcdef", CheckpointLane{17, kHead}}}, {}};
  ASSERT_EQ(own.lanes.size(), 1u);
  EXPECT_EQ(own.lanes.begin()->first, "device-0123456789abcdef");
  EXPECT_TRUE(own.records.empty());
  EXPECT_EQ(StateCheckpoint::fromJsonText(own.toJsonText()), own);
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
