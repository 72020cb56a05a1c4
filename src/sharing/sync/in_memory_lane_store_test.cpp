/*
 * Exercises `InMemoryLaneStore` through gtest: appends and their refusals, bases set by `startAt`
 * and `compactTo`, reads by marks and by seq, and the release of envelopes to a reader with their
 * read-back. Several tests compare the store's own `envelopeAt` and `forEachHeld` with
 * `LaneStore`'s default versions, called through a base reference, so the two readings must agree.
 * Tests that release keep a map of every appended envelope by lane and seq, and the reader answers
 * from it. Other tests make the reader answer one seq wrongly and check that every read passing
 * through that seq fails, while reads that skip it succeed.
 */
#include "sharing/sync/in_memory_lane_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/test_support.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {
namespace {

using ::testing::HasSubstr;

// The single payload byte is the seq cut to 8 bits, so envelopes of one lane differ in bytes as
// well as in seq. Calendar "cal" and version 3 are what the stores in these tests accept.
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

// Appends `from` up to but not including `until`, so each append is the lane's next seq.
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
  // Truncating an unknown lane must do nothing and not throw.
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
  // Every refusal left the lane as it was.
  EXPECT_EQ(seqsOf(store.all()), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_FALSE(store.appendIfNew(envelope("device-a", 1)));
  EXPECT_TRUE(store.appendIfNew(envelope("device-a", 3)));
  // `appendIfNew` skips a seq already held, but a gap still reaches `append` and throws.
  EXPECT_THROW(store.appendIfNew(envelope("device-a", 9)), SyncException);
}

TEST(InMemoryLaneStore, LaneEndsBelowTheGreatestSeq) {
  InMemoryLaneStore store("cal");
  // With the base one below the greatest 32-bit seq, one append brings the next seq to 2147483647,
  // and an envelope at that seq is refused as the lane being full.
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
  // A lane that has only a base still shows in the marks, at its base count.
  EXPECT_EQ(store.highWaterMarks().entries(), (LaneMarks{{"device-a", 5}}.entries()));
  EXPECT_THROW(store.append(envelope("device-a", 0)), SyncException);
  // A count of 0 drops the base, after which the lane starts again at seq 0.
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
  // Count 1 is below the current base 2. In the next case, 6 is above the next seq 5.
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] {
              store.compactTo({{"device-a", LaneBase{1, "h1"}}});
            }),
            "Lane device-a cannot start at 1: it holds 2 until 5");
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] {
                store.compactTo({{"device-a", LaneBase{6, "h6"}}});
              }),
              HasSubstr("cannot start at 6"));
  // Compacting to the next seq empties the lane, but the base keeps its next seq at 5.
  store.compactTo({{"device-a", LaneBase{5, "h5"}}});
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(store.nextSeq("device-a"), 5);
  // A later lane that fails leaves the earlier ones compacted.
  fill(store, "device-b", 0, 4);
  // device-b is compacted to 2 before device-a's count 9 is refused, and it stays compacted.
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
  // device-a has base 2 and mark 3, so from is 1 and seqs 3 and 4 come back. device-b's mark 2
  // equals its size, so it gives nothing.
  EXPECT_EQ(seqsOf(store.opsSince({{"device-a", 3}, {"device-b", 2}})), (std::vector<std::int32_t>{3, 4}));
  // Mark 1 is below device-a's base 2, so it is skipped; mark 9 is past device-b's end.
  EXPECT_EQ(seqsOf(store.opsSince({{"device-a", 1}, {"device-b", 9}})), (std::vector<std::int32_t>{}));
  // Absent from the marks: a based lane gives nothing, an unbased one all of itself.
  EXPECT_EQ(seqsOf(store.opsSince({})), (std::vector<std::int32_t>{0, 1}));
  // A negative mark is below base 0, so the lane gives nothing.
  EXPECT_EQ(seqsOf(store.opsSince({{"device-b", -1}})), (std::vector<std::int32_t>{}));
}

TEST(InMemoryLaneStore, EnvelopeAtMatchesTheDefaultReading) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 5);
  store.compactTo({{"device-a", LaneBase{2, "h"}}});
  // Calling through this reference with an explicit `LaneStore::` reaches the default reading
  // rather than the override.
  const LaneStore& generic = store;
  // The seqs cover below the base, both of its ends, the next seq and beyond.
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

// Each lane handed over one envelope at a time, those let go of and those held, reads as the
// default reading of the lane does: from its base, in seq order, nothing of another lane.
TEST(InMemoryLaneStore, ForEachHeldMatchesTheDefaultReading) {
  std::map<std::pair<std::string, std::int32_t>, LaneEnvelope> kept;
  InMemoryLaneStore store("cal");
  store.setReader([&](const std::string& lane, std::int32_t seq) { return kept.at({lane, seq}); });
  auto add = [&](const std::string& lane, std::int32_t from, std::int32_t until) {
    for (std::int32_t s = from; s < until; ++s) {
      kept.insert_or_assign(std::pair{lane, s}, envelope(lane, s));
      store.append(envelope(lane, s));
    }
  };
  // device-a is compacted and released, so 2 to 4 are let go of and 5 and 6 stay held. device-c
  // only gets a base and so has no lane entry.
  add("device-b", 0, 2);
  add("device-a", 0, 5);
  store.compactTo({{"device-a", LaneBase{2, "h"}}});
  store.release();
  add("device-a", 5, 7);  // held, after those let go of
  add("device-b", 2, 3);
  store.startAt("device-c", LaneBase{4, "h"});
  const LaneStore& generic = store;
  auto visited = [](const std::function<void(const std::function<void(const LaneEnvelope&)>&)>& each) {
    std::string out;
    // A mark "!" flags an envelope whose bytes differ from the ones built for its lane and seq.
    each([&](const LaneEnvelope& e) {
      out += e.lane() + "/" + std::to_string(e.seq()) +
             (e.serialise() == envelope(e.lane(), e.seq()).serialise() ? " " : "! ");
    });
    return out;
  };
  const std::map<std::string, std::string> expected{
      {"device-a", "device-a/2 device-a/3 device-a/4 device-a/5 device-a/6 "},
      {"device-b", "device-b/0 device-b/1 device-b/2 "},
      {"device-c", ""},
      {"device-z", ""}};
  for (const auto& entry : expected) {
    const std::string& lane = entry.first;
    const std::string& want = entry.second;
    EXPECT_EQ(visited([&](const auto& visit) { store.forEachHeld(lane, visit); }), want) << lane;
    EXPECT_EQ(visited([&](const auto& visit) { generic.LaneStore::forEachHeld(lane, visit); }), want) << lane;
  }
}

TEST(InMemoryLaneStore, RemoveLastAndTruncate) {
  InMemoryLaneStore store("cal");
  store.startAt("device-a", LaneBase{3, "h"});
  // `removeLast` takes back the one envelope but keeps the base, so the next seq returns to 3.
  store.append(envelope("device-a", 3));
  store.removeLast("device-a");
  EXPECT_EQ(store.nextSeq("device-a"), 3);
  EXPECT_EQ(store.highWaterMarks().entries(), (LaneMarks{{"device-a", 3}}.entries()));
  // Each of these two calls does nothing: the lane is empty and device-z is unknown.
  store.removeLast("device-a");
  store.removeLast("device-z");
  store.truncate("device-a");
  EXPECT_TRUE(store.highWaterMarks().empty());
  EXPECT_EQ(store.baseOf("device-a"), std::nullopt);
}

// Envelopes let go of are read back through the reader: every read answers as it did while
// they were held, and a later release lets go of what came after the first.
TEST(InMemoryLaneStore, EnvelopesLetGoOfReadAsHeld) {
  std::map<std::pair<std::string, std::int32_t>, LaneEnvelope> kept;
  // Counts the reader's calls, to show that reads after release really went through it.
  std::int32_t reads = 0;
  InMemoryLaneStore store("cal");
  store.setReader([&](const std::string& lane, std::int32_t seq) {
    ++reads;
    return kept.at({lane, seq});
  });
  auto add = [&](const std::string& lane, std::int32_t from, std::int32_t until) {
    for (std::int32_t s = from; s < until; ++s) {
      kept.insert_or_assign(std::pair{lane, s}, envelope(lane, s));
      store.append(envelope(lane, s));
    }
  };
  add("device-a", 0, 3);
  store.startAt("device-b", LaneBase{2, "h"});
  add("device-b", 2, 4);
  // Every read of the store, as text.
  auto reading = [&] {
    std::string out;
    for (const auto& e : store.all()) out += e.lane() + "/" + std::to_string(e.seq()) + " ";
    out += "| ";
    for (const auto& e : store.opsSince({{"device-a", 1}, {"device-b", 3}}))
      out += std::to_string(e.seq()) + " ";
    out += "| ";
    for (const auto& [lane, next] : store.highWaterMarks()) out += lane + "=" + std::to_string(next) + " ";
    for (std::int32_t seq = 0; seq < 5; ++seq) {
      const auto a = store.envelopeAt("device-a", seq), b = store.envelopeAt("device-b", seq);
      out += (a ? a->serialise() == envelope("device-a", seq).serialise() ? "a" : "A!" : "-");
      out += (b ? b->serialise() == envelope("device-b", seq).serialise() ? "b" : "B!" : "-");
    }
    return out;
  };
  // Taken while everything is held; the same text must come back after release.
  const std::string held = reading();
  store.release();
  EXPECT_EQ(store.inMemory(), 0u);
  EXPECT_EQ(reading(), held);
  EXPECT_GT(reads, 0);

  add("device-a", 3, 5);  // held again until the next release
  EXPECT_EQ(store.inMemory(), 2u);
  EXPECT_EQ(seqsOf(store.held("device-a")), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // The second release appends checks for 3 and 4 after those of 0 to 2.
  store.release();
  EXPECT_EQ(store.inMemory(), 0u);
  EXPECT_EQ(seqsOf(store.held("device-a")), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));

  // Changes reach what was let go of as they reach what is held.
  EXPECT_THROW(store.startAt("device-a", LaneBase{9, "h"}), ArgumentError);
  // This drops the check of seq 4, and compacting to 2 then removes the checks of 0 and 1.
  store.removeLast("device-a");
  store.compactTo({{"device-a", LaneBase{2, "h2"}}});
  EXPECT_EQ(seqsOf(store.held("device-a")), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(store.nextSeq("device-a"), 4);
  store.append(envelope("device-a", 4));
  EXPECT_EQ(store.inMemory(), 1u);
  store.removeLast("device-a");
  // The first call pops the held seq 4 and the second the released check of seq 3.
  store.removeLast("device-a");
  EXPECT_EQ(seqsOf(store.held("device-a")), (std::vector<std::int32_t>{2}));
  store.truncate("device-b");
  EXPECT_EQ(seqsOf(store.all()), (std::vector<std::int32_t>{2}));
}

// What the reader gives in place of an envelope let go of must be that envelope: another one,
// or none, fails the read; nothing reads as a version that was never applied.
TEST(InMemoryLaneStore, AnEnvelopeReadBackThatIsAnotherFailsTheRead) {
  // Seq 1 is read back wrongly in three ways: right place with other bytes, seq 0's envelope, or a
  // throw whose message passes through unchanged.
  const struct {
    const char* name;
    std::function<LaneEnvelope(const std::string&, std::int32_t)> reader;
    std::string message;
  } cases[] = {
      {"other bytes",
       [](const std::string& lane, std::int32_t seq) {
         return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal", lane, seq, 0, Bytes{0xff});
       },
       "Lane device-a no longer holds its envelope 1: the stored one is another"},
      {"another place", [](const std::string& lane, std::int32_t) { return envelope(lane, 0); },
       "Lane device-a no longer holds its envelope 1: the stored one is another"},
      {"none",
       [](const std::string&, std::int32_t) -> LaneEnvelope { throw SyncException("entry 1 is missing"); },
       "entry 1 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryLaneStore store("cal");
    // Every other seq reads back correctly, so only reads that reach seq 1 fail.
    store.setReader([&](const std::string& lane, std::int32_t seq) {
      return seq == 1 ? c.reader(lane, seq) : envelope(lane, seq);
    });
    fill(store, "device-a", 0, 3);
    store.release();
    EXPECT_EQ(store.envelopeAt("device-a", 0)->seq(), 0);
    EXPECT_EQ(test::errorMessageOf<SyncException>([&] { store.envelopeAt("device-a", 1); }), c.message);
    EXPECT_EQ(test::errorMessageOf<SyncException>([&] { store.all(); }), c.message);
    EXPECT_EQ(test::errorMessageOf<SyncException>([&] { store.opsSince({}); }), c.message);
    // Mark 2 starts past seq 1, so this read never asks the reader for it.
    EXPECT_EQ(seqsOf(store.opsSince({{"device-a", 2}})), (std::vector<std::int32_t>{2}));
  }
}

// Without a reader nothing is let go of.
TEST(InMemoryLaneStore, WithoutAReaderEverythingStaysHeld) {
  InMemoryLaneStore store("cal");
  fill(store, "device-a", 0, 3);
  // With no reader, `release` returns at once and all 3 envelopes stay in memory.
  store.release();
  EXPECT_EQ(store.inMemory(), 3u);
  EXPECT_EQ(seqsOf(store.all()), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(LaneBase, Json) {
  const LaneBase base{7, "abcd"};
  EXPECT_EQ(base.toJson().dump(), R"({"count":7,"head":"abcd"})");
  EXPECT_EQ(LaneBase::fromJson(models::Json::parse(R"({"head":"abcd","count":7,"x":1})")), base);
  // An unknown key is ignored by default but refused when the second argument is true. A missing
  // head is refused either way.
  EXPECT_THROW(LaneBase::fromJson(models::Json::parse(R"({"head":"abcd","count":7,"x":1})"), true),
               ArgumentError);
  EXPECT_THROW(LaneBase::fromJson(models::Json::parse(R"({"count":7})")), ArgumentError);
}

}  // namespace
}  // namespace vostrelle::sharing::sync
