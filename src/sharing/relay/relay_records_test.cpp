/*
 * Checks how RelayState::read turns relay JSON into a RelayState, and how RelaySlot::slotId
 * derives a slot id from a key. The read tests cover the defaults for absent members and which
 * members accept null. They also cover which malformed values make the whole read give nothing,
 * and which oddities inside a cursor entry are dropped while the rest still reads.
 */
#include "sharing/relay/relay_records.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::sharing::relay {
namespace {

// An empty object reads rather than failing, and every member takes its default, with no snapshot
// and no membership head.
TEST(RelayState, EmptyDocumentReadsAsDefaults) {
  const auto state = RelayState::read("{}");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, RelayState{});
  EXPECT_FALSE(state->snapshot);
  EXPECT_FALSE(state->membershipHead);
}

// device-b comes first because lanes keep the document's order, not sorted order; "extra",
// "future" and "unknown" are ignored at three depths.
TEST(RelayState, FullDocumentKeepsOrderAndSkipsUnknownKeys) {
  const auto state = RelayState::read(R"({
    "lanes": {"device-b": {"count": 3, "head": "ab", "drained": 1, "extra": true}, "device-a": {"count": 2}},
    "cursors": {"d1": {"device-b": {}}},
    "push": ["d1"], "membershipHead": "m1", "tier": "free", "paidUntil": 5000000000,
    "snapshot": {"generation": 4, "marks": {"device-b": 2}, "future": 1},
    "removed": {"d9": 17}, "rejoining": {"d8": 18}, "unknown": [1, 2]})");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->lanes.size(), 2u);
  EXPECT_EQ(state->lanes.entries()[0].first, "device-b");
  EXPECT_EQ(state->lanes.entries()[0].second, (RelayLane{3, "ab", 1, std::nullopt, {}, {}}));
  EXPECT_EQ(*state->lanes.find("device-a"), (RelayLane{2, "", 0, std::nullopt, {}, {}}));
  EXPECT_EQ(*state->cursors.find("d1")->find("device-b"), RelayLane{});
  EXPECT_EQ(state->push, std::vector<std::string>{"d1"});
  EXPECT_EQ(state->membershipHead, "m1");
  EXPECT_EQ(state->tier, "free");
  // 5000000000 is above the 32-bit range, so paidUntil reads into a wider integer, unlike a lane
  // count, which fails at 2147483648 below.
  EXPECT_EQ(state->paidUntilMillis, 5000000000);
  ASSERT_TRUE(state->snapshot);
  EXPECT_EQ(state->snapshot->generation, 4);
  EXPECT_EQ(*state->snapshot->marks.find("device-b"), 2);
  // A snapshot without "size" reads it as 0.
  EXPECT_EQ(state->snapshot->size, 0);
  EXPECT_EQ(*state->removed.find("d9"), 17);
  EXPECT_EQ(*state->rejoining.find("d8"), 18);
}

// A device's request rides in its cursor's entry of the lane; one that does not read as such
// reads as none, and the rest of the document still reads. What earlier versions wrote beside it
// (a signature, answers, a signature over the cursor) is skipped.
TEST(RelayState, CursorEntriesCarryRequestsAndSkipWhatDoesNotRead) {
  const auto state = RelayState::read(R"({"cursors": {"d1": {
    "device-a": {"count": 5, "head": "ab", "lacks": {"count": 2, "head": "cd", "sig": "AQI="},
                 "answered": [{"device": "d2", "count": 1, "head": "ef", "upTo": 7, "sig": "Aw=="}, 4],
                 "held": "AQI="},
    "device-b": {"count": 1, "lacks": {"count": 2}, "answered": {}},
    "device-c": {"count": 1, "lacks": {"count": -1, "head": "cd"}},
    "device-d": {"count": 1, "lacks": {"count": 0, "head": ""}},
    "device-e": {"count": 1, "carry": ["AQI=", 5, "not base64!"], "copy": ["Aw==", null]}}}})");
  ASSERT_TRUE(state);
  const RelayLanes& cursor = *state->cursors.find("d1");
  // Only "count" and "head" of a lack are kept; its "sig" and the "answered" and "held" keys leave
  // no trace in the lane.
  EXPECT_EQ(*cursor.find("device-a"), (RelayLane{5, "ab", 0, LaneLack{2, "cd"}, {}, {}}));
  // A lack without "head" reads as no lack, as does device-c's negative count; device-d's count of
  // 0 with an empty head still reads as a lack.
  EXPECT_EQ(*cursor.find("device-b"), (RelayLane{1, "", 0, std::nullopt, {}, {}}));
  EXPECT_EQ(*cursor.find("device-c"), (RelayLane{1, "", 0, std::nullopt, {}, {}}));
  EXPECT_EQ(*cursor.find("device-d"), (RelayLane{1, "", 0, LaneLack{0, ""}, {}, {}}));
  // Only the entries of "carry" and "copy" that read as base64 text remain; the number, the bad
  // text and the null are dropped one by one without failing the lane.
  EXPECT_EQ(*cursor.find("device-e"), (RelayLane{1, "", 0, std::nullopt, {Bytes{1, 2}}, {Bytes{3}}}));
}

// null stands for absent only on these four members; on "lanes", a "head" or a "removed" value it
// makes the read fail, as the next test shows.
TEST(RelayState, NullReadsAsAbsentOnlyForTheOptionalFields) {
  const auto state =
      RelayState::read(R"({"membershipHead":null,"tier":null,"paidUntil":null,"snapshot":null})");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, RelayState{});
}

TEST(RelayState, UnreadableDocumentsGiveNothing) {
  for (const char* text :
       {"[]", "not json", "", R"({"lanes": null})", R"({"lanes": {"a": {"count": "3"}}})",
        R"({"lanes": {"a": {"count": 2147483648}}})", R"({"lanes": {"a": {"count": 1.5}}})",
        R"({"lanes": []})", R"({"push": {}})", R"({"snapshot": {"marks": {"a": 1}}})",
        R"({"removed": {"d": null}})", R"({"cursors": {"d": []}})", R"({"membershipHead": 3})",
        R"({"lanes": {"a": {"head": null}}})", R"({"rejoining": {"d": "x"}})"}) {
    // Each text must give nothing: it is not an object, or not JSON, or a required member is null
    // or of the wrong kind, or a count is text, fractional or past 32 bits, or a snapshot lacks
    // its generation.
    EXPECT_FALSE(RelayState::read(text)) << text;
  }
}

TEST(RelayState, SnapshotWithOnlyGeneration) {
  const auto state = RelayState::read(R"({"snapshot":{"generation":7}})");
  ASSERT_TRUE(state && state->snapshot);
  // Marks default to empty and size to 0 when only the generation is given.
  EXPECT_EQ(*state->snapshot, (RelaySnapshotMark{7, {}, 0}));
}

// Expected ids computed independently with Python's hmac and hashlib (HKDF as in RFC 5869).
TEST(RelaySlot, DerivesTheSlotIdFromTheCurrentKey) {
  const auto& crypto = kiv::provider();
  // The expected ids are fixed 64-character lowercase hex strings, so any change to the derivation
  // or its constants breaks the comparison.
  EXPECT_EQ(
      RelaySlot::slotId(crypto, fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")),
      "b489dc8a20c53b27d13d8144670d7dbc15bbc7cf12db40d4f034bd2c44a16bdb");
  EXPECT_EQ(RelaySlot::slotId(crypto, Bytes(32, 0x42)),
            "9b3ff9311f0c22cac765a65aaa77813e1c1cd2f13d7adf1418ceb9828bf9b8a7");
  // Pins the lengths of both constants, so that an edit to either text is caught here too.
  EXPECT_EQ(RelaySlot::kPrefix.size(), 23u);
  EXPECT_EQ(RelaySlot::kInfo.size(), 10u);
}

}  // namespace
}  // namespace vostrelle::sharing::relay
