#include "sharing/sync/in_memory_lane_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {
namespace {

using ::testing::HasSubstr;

LaneEnvelope envelope(const std::string& lane, std::int32_t seq, std::string calendar = "cal",
                      std::int32_t version = 3) {
  return LaneEnvelope(version, kiv::suite::SuiteId::SUITE_1, std::move(calendar), lane, seq, 0,
                      Bytes{static_cast<std::uint8_t>(seq)});
}

std::vector<std::int32_t> seqsOf(const std::vector<LaneEnvelope>& list) {
  std::vector<std::int32_t> out;
  for (const auto& e : list) out.push_back(e.seq());
  return out;
}

void fill(InMemoryLaneStore& store, const std::string& lane, std::int32_t from, std::int32_t until) {
  for (std::int32_t s = from; s < until; ++s) store.append(envelope(lane, s));
}

TEST(InMemoryLaneStore, NewStoreIsEmpty) {
  InMemoryLaneStore store("cal");
  EXPECT_EQ(store.nextSeq("device-x"), 0);
  EXPECT_TRUE(store.highWaterMarks().empty());
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(store.baseOf("device-x"), std::nullopt);
  EXPECT_TRUE(store.opsSince({}).empty());
  store.truncate("device-x");
}

TEST(InMemoryLaneStore, AppendRefusals) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 3);
  EXPECT_EQ(store.nextSeq("device-a"), 3);
  const struct {
    LaneEnvelope env;
    std::string message;
  } cases[] = {
      {envelope("device-a", 4), "Non-monotonic seq for lane device-a: got 4, expected 3"},
      {envelope("device-a", 2), "Non-monotonic seq for lane device-a: got 2, expected 3"},
      {envelope("device-a", 3, "other"), "Envelope for a different calendar"},
      {envelope("device-a", 3, "cal", 2), "Unknown envelope version 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::errorMessageOf<SyncException>([&] { store.append(c.env); }), c.message);
  }
  EXPECT_EQ(seqsOf(store.all()), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_FALSE(store.appendIfNew(envelope("device-a", 1)));
  EXPECT_TRUE(store.appendIfNew(envelope("device-a", 3)));
  EXPECT_THROW(store.appendIfNew(envelope("device-a", 9)), SyncException);
}

TEST(InMemoryLaneStore, LaneEndsBelowTheGreatestSeq) {
  InMemoryLaneStore store("cal");
  store.startAt("device-a", LaneBase{2147483646, "00"});
  store.append(envelope("device-a", 2147483646));
  EXPECT_EQ(store.nextSeq("device-a"), 2147483647);
  EXPECT_EQ(test::errorMessageOf<SyncException>([&] { store.append(envelope("device-a", 2147483647)); }),
            "Lane device-a is full");
}

TEST(InMemoryLaneStore, StartAt) {
  InMemoryLaneStore store("cal");
  store.startAt("device-a", LaneBase{5, "ab"});
  EXPECT_EQ(store.nextSeq("device-a"), 5);
  EXPECT_EQ(store.highWaterMarks().entries(), (LaneMarks{{"device-a", 5}}.entries()));
  EXPECT_THROW(store.append(envelope("device-a", 0)), SyncException);
  store.startAt("device-a", LaneBase{0, ""});
  EXPECT_EQ(store.baseOf("device-a"), std::nullopt);
  EXPECT_EQ(store.nextSeq("device-a"), 0);
  store.append(envelope("device-a", 0));
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] {
              store.startAt("device-a", LaneBase{3, "cd"});
            }),
            "Lane device-a already holds ops; it cannot start at 3");
}

TEST(InMemoryLaneStore, CompactTo) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 5);
  store.compactTo({{"device-a", LaneBase{2, "h2"}}});
  EXPECT_EQ(seqsOf(store.all()), (std::vector<std::int32_t>{2, 3, 4}));
  EXPECT_EQ(store.baseOf("device-a"), (LaneBase{2, "h2"}));
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] {
              store.compactTo({{"device-a", LaneBase{1, "h1"}}});
            }),
            "Lane device-a cannot start at 1: it holds 2 until 5");
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] {
                store.compactTo({{"device-a", LaneBase{6, "h6"}}});
              }),
              HasSubstr("cannot start at 6"));
  store.compactTo({{"device-a", LaneBase{5, "h5"}}});
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(store.nextSeq("device-a"), 5);
  // A later lane that fails leaves the earlier ones compacted.
  fill(store, "device-b", 0, 4);
  EXPECT_THROW(store.compactTo({{"device-b", LaneBase{2, "b2"}}, {"device-a", LaneBase{9, "x"}}}),
               ArgumentError);
  EXPECT_EQ(store.nextSeq("device-b"), 4);
  EXPECT_EQ(seqsOf(store.held("device-b")), (std::vector<std::int32_t>{2, 3}));
}

TEST(InMemoryLaneStore, OpsSince) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 5);
  store.compactTo({{"device-a", LaneBase{2, "h"}}});
  fill(store, "device-b", 0, 2);
  EXPECT_EQ(seqsOf(store.opsSince({{"device-a", 3}, {"device-b", 2}})), (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(seqsOf(store.opsSince({{"device-a", 1}, {"device-b", 9}})), (std::vector<std::int32_t>{}));
  // Absent from the marks: a based lane gives nothing, an unbased one all of itself.
  EXPECT_EQ(seqsOf(store.opsSince({})), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(seqsOf(store.opsSince({{"device-b", -1}})), (std::vector<std::int32_t>{}));
}

TEST(InMemoryLaneStore, EnvelopeAtMatchesTheDefaultReading) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 5);
  store.compactTo({{"device-a", LaneBase{2, "h"}}});
  const LaneStore& generic = store;
  for (std::int32_t seq : {-1, 0, 1, 2, 4, 5, 9}) {
    const auto direct = store.envelopeAt("device-a", seq);
    const auto fallback = generic.LaneStore::envelopeAt("device-a", seq);
    EXPECT_EQ(direct.has_value(), seq >= 2 && seq <= 4) << seq;
    EXPECT_EQ(fallback.has_value(), direct.has_value()) << seq;
    if (direct) {
      EXPECT_EQ(direct->seq(), seq);
      EXPECT_EQ(direct->serialise(), fallback->serialise());
    }
  }
  EXPECT_EQ(store.envelopeAt("device-z", 0), std::nullopt);
}

TEST(InMemoryLaneStore, RemoveLastAndTruncate) {
  InMemoryLaneStore store("cal");
  store.startAt("device-a", LaneBase{3, "h"});
  store.append(envelope("device-a", 3));
  store.removeLast("device-a");
  EXPECT_EQ(store.nextSeq("device-a"), 3);
  EXPECT_EQ(store.highWaterMarks().entries(), (LaneMarks{{"device-a", 3}}.entries()));
  store.removeLast("device-a");
  store.removeLast("device-z");
  store.truncate("device-a");
  EXPECT_TRUE(store.highWaterMarks().empty());
  EXPECT_EQ(store.baseOf("device-a"), std::nullopt);
}

TEST(LaneBase, Json) {
  const LaneBase base{7, "abcd"};
  EXPECT_EQ(base.toJson().dump(), R"({"count":7,"head":"abcd"})");
  EXPECT_EQ(LaneBase::fromJson(models::Json::parse(R"({"head":"abcd","count":7,"x":1})")), base);
  EXPECT_THROW(LaneBase::fromJson(models::Json::parse(R"({"head":"abcd","count":7,"x":1})"), true),
               ArgumentError);
  EXPECT_THROW(LaneBase::fromJson(models::Json::parse(R"({"count":7})")), ArgumentError);
}

}  // namespace
}  // namespace vostrelle::sharing::sync
