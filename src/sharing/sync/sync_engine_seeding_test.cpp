/*
 * Tests seeding an engine from a StateCheckpoint and compacting held lanes against one.
 * checkpointOf builds a checkpoint from lane entries and records. Each test reads back lane bases
 * from the peer's store, summaries and state from its engine, and the lines CapturedLog caught.
 * CompactTest gives peer a a copy of peer b's lane by having b write ops and a ingest them, so
 * compaction works on a lane of known length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/mapping_test_support.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lanes are put in the order given; records are kept as listed, duplicates included.
models::StateCheckpoint checkpointOf(std::vector<std::pair<std::string, models::CheckpointLane>> lanes,
                                     std::vector<models::CheckpointRecord> records = {}) {
  models::StateCheckpoint cp;
  for (auto& [lane, entry] : lanes) cp.lanes.put(lane, entry);
  cp.records = std::move(records);
  return cp;
}

// A checkpoint's position of a lane that the engine could neither chain from nor grow is not
// taken: the lane stays unstarted, with a warning, and the engine goes on.
TEST(SyncEngineSeed, APositionThatDoesNotReadStartsNothing) {
  Peer a(0, epochKeys({0}));
  CapturedLog log;
  // Each of these four positions fails the readability check, so seed warns and skips it before
  // anything is started.
  a.engine->seed(checkpointOf({{"device-b", {5, "zz"}},
                               {"device-c", {2147483647, std::string(64, 'c')}},
                               {"device-d", {3, std::string(63, 'c')}},
                               {"device-e", {3, std::string(64, 'C')}}},
                              {}));
  EXPECT_EQ(a.store->baseOf("device-b"), std::nullopt);
  EXPECT_EQ(a.store->baseOf("device-c"), std::nullopt);
  EXPECT_EQ(a.store->baseOf("device-d"), std::nullopt);
  EXPECT_EQ(a.store->baseOf("device-e"), std::nullopt);
  EXPECT_THAT(log.matching("Engine: not starting"),
              ElementsAre(HasSubstr("device-b at 5"), HasSubstr("device-c at 2147483647"),
                          HasSubstr("device-d at 3"), HasSubstr("device-e at 3")));
  // Rebuilding afterwards shows the engine stays usable with those lanes unstarted.
  EXPECT_NO_THROW(a.engine->rehydrate());
}

TEST(SyncEngineSeed, StartsOnlyEmptyLanesAndMergesRecords) {
  Peer a(0, epochKeys({0}));
  // This edit stamps r1's title {1, a.id} and puts an op on the own lane. The checkpoint's
  // own-lane entry at 9 is therefore skipped, since nextSeq is no longer 0.
  a.engine->edit("r1", {{SharedField::TITLE, text("mine")}});
  const std::string own = a.engine->lane();
  // device-b gets started, device-c is skipped for its count of 0, and the checkpoint's r1 carries
  // the same stamp as the engine's.
  const auto cp =
      checkpointOf({{"device-b", {5, "0a0b"}}, {"device-c", {0, ""}}, {own, {9, "ff"}}},
                   {models::CheckpointRecord{
                        "r1", {{SharedField::TITLE, SharedStamp{1, a.id}, text("theirs")}}, std::nullopt},
                    models::CheckpointRecord{"r2",
                                             {{SharedField::TITLE, SharedStamp{3, "b"}, text("x")},
                                              {SharedField::TITLE, SharedStamp{4, "b"}, text("y")}},
                                             std::nullopt},
                    models::CheckpointRecord{
                        "r2", {{SharedField::SLUG, SharedStamp{4, "b"}, text("later")}}, std::nullopt}});
  CapturedLog log;
  a.engine->seed(cp);
  EXPECT_EQ(a.store->baseOf("device-b"), (LaneBase{5, "0a0b"}));
  EXPECT_EQ(a.store->baseOf("device-c"), std::nullopt);
  EXPECT_EQ(a.store->baseOf(own), std::nullopt);
  EXPECT_EQ(*a.engine->laneSummaries().find("device-b"), (LaneSummary{5, "0a0b"}));
  // Equal stamps keep the engine's value; a record listed twice keeps its later entry.
  const SyncState s = a.engine->state();
  EXPECT_EQ(s.record("r1")->get(SharedField::TITLE), text("mine"));
  EXPECT_EQ(s.record("r2")->get(SharedField::SLUG), text("later"));
  EXPECT_FALSE(s.record("r2")->get(SharedField::TITLE).has_value());
  // Three records are counted, with r2 listed twice, and three lanes, though only one started.
  EXPECT_THAT(
      log.matching("DEBUG"),
      ElementsAre("DEBUG CalendarSharing/in Engine: seeded 3 record(s) across 3 lane(s) from a checkpoint"));
  // Seeding again changes nothing but writes the line again.
  a.engine->seed(cp);
  EXPECT_EQ(a.engine->state(), s);
  EXPECT_EQ(log.matching("Engine: seeded").size(), 2u);
  // The checkpoint's records survive a rebuild from the lanes.
  a.engine->rehydrate();
  // r2 was written on no lane, so it survives the rebuild only through the base state seed merged
  // it into.
  EXPECT_EQ(*a.engine->state().find("r2"), *s.find("r2"));
}

// A co-device checkpoint whose lane count is below 1 still seeds its records; that lane starts
// with no base and takes its ops from seq 0.
TEST(SyncEngineSeed, LaneCountBelowOneLeavesTheLaneWithoutABase) {
  Peer a(0, epochKeys({0}));
  // A count of -3 is not 0 and the lane is empty, so it reaches the readability check; the record
  // still merges whatever happens to the lane.
  a.engine->seed(models::StateCheckpoint::fromJsonText(
      R"({"l":{"device-b":{"c":-3,"h":"0a"}},"r":[{"id":"r","f":[{"n":"TITLE","s":{"counter":1,"deviceId":"b"},)"
      R"("v":{"type":"text","value":"seeded"}}]}]})"));
  EXPECT_EQ(a.store->baseOf("device-b"), std::nullopt);
  EXPECT_EQ(a.store->nextSeq("device-b"), 0);
  EXPECT_EQ(a.engine->state().record("r")->get(SharedField::TITLE), text("seeded"));
}

class CompactTest : public ::testing::Test {
 protected:
  // Both peers hold the epoch 0 key, and lane names b's own lane.
  CompactTest() : a(0, epochKeys({0})), b(1, epochKeys({0})) { lane = "device-" + b.id; }
  void write(int count) {
    for (int i = 0; i < count; ++i)
      b.engine->edit("r" + std::to_string(i % 7), {{SharedField::TITLE, text("t")}});
    // a takes in every envelope b holds, so its copy of b's lane reaches count ops.
    a.engine->ingest(b.store->all());
  }
  Peer a;
  Peer b;
  std::string lane;
};

TEST_F(CompactTest, KeepsTheTailWhenHeadsMatch) {
  write(1000);
  const auto summary = *a.engine->laneSummaries().find(lane);
  const std::string head900 = a.engine->headAt(lane, 900);
  // The checkpoint at 900 matches a's head there, and the default keep and leastGain give a base
  // of 800.
  const auto plan = a.engine->compactAgainst(checkpointOf({{lane, {900, head900}}}));
  EXPECT_EQ(plan, (std::map<std::string, std::int32_t>{{lane, 800}}));
  EXPECT_EQ(a.store->baseOf(lane), (LaneBase{800, b.engine->headAt(lane, 800)}));
  // 1000 - 800 = 200 envelopes remain. The lane's end count and head are untouched, so its summary
  // matches before and after a rebuild.
  EXPECT_EQ(a.store->all().size(), 200u);
  EXPECT_EQ(*a.engine->laneSummaries().find(lane), summary);
  a.engine->rehydrate();
  EXPECT_EQ(*a.engine->laneSummaries().find(lane), summary);
}

TEST_F(CompactTest, Skips) {
  write(400);
  const std::string own = a.engine->lane();
  // This op gives the own lane a head at count 1 for the own-lane case to use.
  a.engine->edit("mine", {});
  CapturedLog log;
  struct Case {
    std::string name;
    models::StateCheckpoint cp;
    std::int32_t keep;
    std::int32_t leastGain;
  };
  // Too little gain: start is min(400, 200) = 200, a gain of 200 < 300. Held 400 < 401 is too
  // short. The own lane is skipped by name, and the unknown lane's count 0 meets base 0.
  const std::vector<Case> cases = {
      {"too little gain", checkpointOf({{lane, {400, a.engine->headAt(lane, 400)}}}), 200, 300},
      {"held shorter than the checkpoint", checkpointOf({{lane, {401, "00"}}}), 0, 1},
      {"own lane", checkpointOf({{own, {1, a.engine->headAt(own, 1)}}}), 0, 1},
      {"unknown lane", checkpointOf({{"device-z", {0, ""}}}), 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(a.engine->compactAgainst(c.cp, c.keep, c.leastGain).empty()) << c.name;
  // Already based at the checkpoint's count.
  ASSERT_FALSE(
      a.engine->compactAgainst(checkpointOf({{lane, {300, a.engine->headAt(lane, 300)}}}), 0, 1).empty());
  EXPECT_TRUE(
      a.engine->compactAgainst(checkpointOf({{lane, {300, a.engine->headAt(lane, 300)}}}), 0, 1).empty());
  // Skips write nothing to the log; only a head mismatch warns.
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(a.store->baseOf(own), std::nullopt);
}

TEST_F(CompactTest, DifferingHeadsAreWarnedAndLeftAlone) {
  write(1000);
  std::string upper = a.engine->headAt(lane, 900);
  // Upper-casing changes the string, and heads are compared exactly, so the check at 900 fails.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  CapturedLog log;
  EXPECT_TRUE(a.engine->compactAgainst(checkpointOf({{lane, {900, upper}}})).empty());
  EXPECT_THAT(log.matching("WARNING"),
              ElementsAre("WARNING CalendarSharing/in Engine: not compacting " + lane +
                          ": its first 900 op(s) differ from the kept checkpoint's"));
  // No base is set and all 1000 envelopes are still held.
  EXPECT_EQ(a.store->baseOf(lane), std::nullopt);
  EXPECT_EQ(a.store->all().size(), 1000u);
}

}  // namespace
}  // namespace vostrelle::sharing::sync
