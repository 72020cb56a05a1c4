/*
 * Tests how SyncEngine takes in other devices' envelopes. Peers built on shared epoch keys write
 * and receive, and each test checks what `ingest` returns as IngestCounts {batch, fresh, refused,
 * locked}, what the lane store then holds, and which log lines appear. The cases cover the
 * counting rules, log text taken from peers, ordering by seq, envelopes under epochs this device
 * cannot open, ops that do not read, a second envelope at a position already held, and
 * calendar-key grants that fill the keyring and unlock sealed ops. Every test builds its own
 * peers, and a CapturedLog records only from its creation on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/mapping_test_support.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Counts = SyncEngine::IngestCounts;

// Builds the plaintext that openOp reads when no seal is recognised: an op that is not a deletion,
// stamped (counter, device).
Bytes opJson(const std::string& id, std::int64_t counter, const std::string& device,
             FieldChanges changes = {}) {
  return SyncOp{id, SharedStamp{counter, device}, std::move(changes), false}.serialise();
}

// A (device 0) writes; B (device 1) receives. Both share the calendar's epoch keys.
class IngestTest : public ::testing::Test {
 protected:
  // B knows A before anything is taken in. Without this, envelopes of A's lane that B cannot check
  // are refused, as the first block of KeptRefusedAndReplaced shows.
  IngestTest() : a(0, epochKeys({0})), b(1, epochKeys({0})) { b.knows(a); }

  // Seals on A's lane for "cal-1" under the epoch key both peers hold, so opening succeeds unless
  // the payload is the problem.
  LaneEnvelope fromA(std::int32_t seq, ByteView payload, std::int32_t epoch = 0) {
    return sealedEnvelope("cal-1", "device-" + a.id, seq, epoch, keyOf(epoch), payload);
  }
  // Reproduces the engine's `at()` text so that warnings can be matched exactly.
  std::string at(std::int32_t seq) { return "'device-" + a.id + "' seq=" + std::to_string(seq); }
  std::size_t heldOfA() { return b.store->opsSince({}).size(); }

  Peer a;
  Peer b;
};

TEST_F(IngestTest, EmptyBatchWritesNothing) {
  CapturedLog log;
  // An empty batch returns before the debug summary, so not even that line is written.
  EXPECT_EQ(b.engine->ingest({}), Counts{});
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Duplicates are derived as batch − fresh − refused. In "replay in one batch" {2,1,0,0}, the
// second seq 0 is neither fresh nor a resume once the first is delivered, because nextSeq is then
// 1. It returns uncounted, so 2 − 1 − 0 = 1 duplicate.
TEST_F(IngestTest, CountingTable) {
  const std::string lane = "device-" + a.id;
  struct Row {
    std::string name;
    std::vector<LaneEnvelope> batch;
    Counts counts;
    std::size_t stored;
    std::string warning;  // empty: no warning line
  };
  const Bytes op0 = opJson("r1", 1, a.id, {{SharedField::TITLE, text("t")}});
  // The "locked" row is stored and counted fresh because B has no keyring, so the calendar seal
  // yields Locked. The forged rows are stored too: they are counted both fresh and refused.
  const std::vector<Row> rows = {
      {"other calendar",
       {sealedEnvelope("cal-2", lane, 0, 0, keyOf(0), op0)},
       {1, 0, 1, 0},
       0,
       "Engine: refused an envelope for calendar 'cal-2'"},
      {"replay in one batch", {fromA(0, op0), fromA(0, op0)}, {2, 1, 0, 0}, 1, ""},
      {"opening fails",
       {sealedEnvelope("cal-1", lane, 0, 0, keyOf(0, 5), op0)},
       {1, 0, 1, 0},
       0,
       "Engine: refused a tampered or wrong-key envelope on " + at(0)},
      {"op", {fromA(0, op0)}, {1, 1, 0, 0}, 1, ""},
      {"locked",
       {fromA(0, CalendarSeal::seal(kiv::provider(), keyOf(4), 4, "cal-1", a.id, op0))},
       {1, 1, 0, 1},
       1,
       ""},
      {"forged: speaks for another device",
       {fromA(0, opJson("member-name:" + b.id, 1, a.id))},
       {1, 1, 1, 0},
       1,
       "Engine: a change on " + at(0) + " speaks for someone other than its lane's device"},
      {"forged: stamp of another device",
       {fromA(0, opJson("r1", 1, b.id))},
       {1, 1, 1, 0},
       1,
       "speaks for someone other than its lane's device"},
      {"delivery gap",
       {fromA(3, op0)},
       {1, 0, 1, 0},
       0,
       "Engine: refused an out-of-order envelope on " + at(3) + ": Non-monotonic seq for lane " + lane +
           ": got 3, expected 0"},
  };
  for (const Row& row : rows) {
    // A new peer for each row, so the freshness store and lane store start empty and the rows
    // never see each other's envelopes.
    Peer fresh(1, epochKeys({0}));
    fresh.knows(a);
    CapturedLog log;
    EXPECT_EQ(fresh.engine->ingest(row.batch), row.counts) << row.name;
    EXPECT_EQ(fresh.store->all().size(), row.stored) << row.name;
    const auto warnings = log.matching("WARNING");
    if (row.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << row.name;
    } else {
      // Each failing row is expected to log exactly one warning.
      EXPECT_THAT(warnings, ElementsAre(HasSubstr(row.warning))) << row.name;
    }
    const auto& c = row.counts;
    EXPECT_THAT(log.matching("DEBUG"),
                ElementsAre("DEBUG CalendarSharing/in Engine: ingested " + std::to_string(c.batch) +
                            " envelope(s), " + std::to_string(c.fresh) + " fresh, " +
                            std::to_string(c.refused) + " refused, " + std::to_string(c.locked) +
                            " locked, " + std::to_string(c.batch - c.fresh - c.refused) + " duplicate"))
        << row.name;
  }
}

// A calendar id and a lane carrying line breaks must come out with '?' in their place. The second
// envelope logs twice: its lane names device "x\r\ny", not A's stamp, so it is forged; seq 4 on an
// empty lane is then refused as out-of-order.
TEST_F(IngestTest, PeerTextCannotForgeLogLines) {
  CapturedLog log;
  const Bytes op = opJson("r", 1, a.id);
  b.engine->ingest(
      {sealedEnvelope("cal\nWARNING [CalendarSharing/in] forged", "device-" + a.id, 0, 0, keyOf(0), op),
       sealedEnvelope("cal-1", "device-x\r\ny", 4, 0, keyOf(0), op)});
  EXPECT_THAT(
      log.matching("WARNING"),
      ElementsAre("WARNING CalendarSharing/in Engine: refused an envelope for calendar "
                  "'cal?WARNING [CalendarSharing/in] forged'",
                  HasSubstr("on 'device-x??y' seq=4 speaks for someone other"),
                  HasSubstr("on 'device-x??y' seq=4: Non-monotonic seq for lane device-x??y: got 4")));
}

// A writes seq 0 ("one") then seq 1 ("two"), and the batch is reversed. ingest's stable sort by
// seq delivers seq 0 first. Unsorted, seq 1 would meet the gap shown in the counting table's last
// row.
TEST_F(IngestTest, BatchIsHandledInSequenceOrderAcrossLanes) {
  a.engine->edit("r1", {{SharedField::TITLE, text("one")}});
  a.engine->edit("r1", {{SharedField::TITLE, text("two")}});
  auto batch = a.store->all();
  std::reverse(batch.begin(), batch.end());
  EXPECT_EQ(b.engine->ingest(batch), (Counts{2, 2, 0, 0}));
  EXPECT_EQ(b.engine->state().record("r1")->get(SharedField::TITLE), text("two"));
}

TEST(IngestUnchecked, KeptRefusedAndReplaced) {
  // B holds keys from epoch 2 on: what A sealed under epoch 1 cannot be checked here.
  Peer a(0, epochKeys({1, 2}));
  // B's lowest epoch is 2, so openOp returns Unchecked for A's epoch-1 envelopes and
  // ingestUnchecked decides what happens to them.
  Peer b(1, epochKeys({2}));
  const std::string lane = "device-" + a.id;
  const auto old = [&](std::int32_t seq) {
    return sealedEnvelope("cal-1", lane, seq, 1, keyOf(1),
                          opJson("old" + std::to_string(seq), seq + 1, a.id));
  };
  // Not a member: refused without a word.
  {
    CapturedLog log;
    // The membership check in ingestUnchecked refuses without logging.
    EXPECT_EQ(b.engine->ingest({old(0)}), (Counts{1, 0, 1, 0}));
    EXPECT_THAT(log.matching("WARNING"), IsEmpty());
  }
  b.knows(a);
  std::vector<LaneEnvelope> ten;
  for (std::int32_t s = 0; s < 10; ++s) ten.push_back(old(s));
  // Seqs 0–9 are appended and counted locked, not fresh, leaving nextSeq at 10.
  EXPECT_EQ(b.engine->ingest(ten), (Counts{10, 0, 0, 10}));
  EXPECT_EQ(b.store->nextSeq(lane), 10);
  // Seq 3 is below nextSeq 10, so it is not appended but still counts locked.
  EXPECT_EQ(b.engine->ingest({old(3)}), (Counts{1, 0, 0, 1}));   // already held: locked, duplicate
  // Seq 12 leaves a gap after 10; the store's append throws SyncException, which counts as
  // refused.
  EXPECT_EQ(b.engine->ingest({old(12)}), (Counts{1, 0, 1, 0}));  // a gap
  // Unchecked envelopes never pass through deliverIfFresh, so nothing is marked delivered, while
  // the held summary still counts 10.
  EXPECT_TRUE(b.engine->highWaterMarks().empty());
  EXPECT_EQ(b.engine->heldSummaries().find(lane)->count, 10);

  // An envelope that opens, at seq 5: drops 5 unchecked ones and takes their place.
  CapturedLog log;
  // This envelope opens under epoch 2 at seq 5. The lane is not yet checked and has no base, so
  // replaceUnchecked keeps seqs 0–4, truncates the lane and appends this one: nextSeq becomes 6,
  // and 10 − 5 = 5 envelopes are reported dropped.
  const LaneEnvelope opened = sealedEnvelope("cal-1", lane, 5, 2, keyOf(2),
                                             opJson("new", 50, a.id, {{SharedField::TITLE, text("n")}}));
  EXPECT_EQ(b.engine->ingest({opened}), (Counts{1, 1, 0, 0}));
  EXPECT_THAT(log.matching("WARNING"),
              ElementsAre(HasSubstr("Engine: dropped 5 unchecked envelope(s) on '" + lane +
                                    "' from seq=5, where its author's own change belongs")));
  EXPECT_EQ(b.store->nextSeq(lane), 6);
  EXPECT_NE(b.engine->state().record("new"), nullptr);
  const auto summary = *b.engine->laneSummaries().find(lane);
  // Rebuilding chains and state from the store must give the same lane summary as the incremental
  // path.
  b.engine->rehydrate();
  EXPECT_EQ(*b.engine->laneSummaries().find(lane), summary);
  // The lane is checked now: after a restart (no watermarks) an unchecked envelope is refused
  // silently.
  Peer restarted(1, epochKeys({2}), std::nullopt, b.store);
  restarted.knows(a);
  CapturedLog quiet;
  // Seq 6 equals nextSeq and the peer is a member. The refusal comes from the lane being checked,
  // which is the one silent refusal left to it.
  EXPECT_EQ(restarted.engine->ingest({old(6)}), (Counts{1, 0, 1, 0}));
  EXPECT_THAT(quiet.matching("WARNING"), IsEmpty());
}

TEST(IngestUnchecked, LimitRefusesOnlyWhatCannotBeChecked) {
  Peer a(0, epochKeys({1, 2}));
  auto store = std::make_shared<InMemoryLaneStore>("cal-1");
  const std::string lane = "device-" + deviceIdOf(deviceKeys(0));
  // Fills A's lane with exactly kUncheckedLimit epoch-1 envelopes, so nextSeq reaches the limit.
  for (std::int32_t s = 0; s < SyncEngine::kUncheckedLimit; ++s) {
    store->append(LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", lane, s, 1, Bytes{1}));
  }
  Peer b(1, epochKeys({2}), std::nullopt, store);
  b.knows(a);
  CapturedLog log;
  const LaneEnvelope unchecked = sealedEnvelope("cal-1", lane, 10000, 1, keyOf(1), opJson("x", 1, a.id));
  // next (10000) ≥ kUncheckedLimit, so this epoch-1 envelope is refused with the count warning.
  EXPECT_EQ(b.engine->ingest({unchecked}), (Counts{1, 0, 1, 0}));
  EXPECT_THAT(
      log.matching("WARNING"),
      ElementsAre(HasSubstr("Engine: '" + lane +
                            "' already holds 10000 changes this device cannot check; refusing more")));
  const LaneEnvelope checkable = sealedEnvelope("cal-1", lane, 10000, 2, keyOf(2), opJson("y", 1, a.id));
  // The same seq under epoch 2 opens, goes through delivered instead, and is appended past the
  // limit.
  EXPECT_EQ(b.engine->ingest({checkable}), (Counts{1, 1, 0, 0}));
  EXPECT_NE(b.engine->state().record("y"), nullptr);
}

// Large envelopes that cannot be checked are held only up to a byte limit per lane, also after
// a restart, when the count would still allow them.
TEST(IngestUnchecked, ByteLimitRefusesWhatWouldNotFit) {
  Peer a(0, epochKeys({1}));
  Peer b(1, epochKeys({2}));
  b.knows(a);
  const std::string lane = "device-" + a.id;
  // With limit L, each ciphertext is ⌊L/3⌋+1 bytes. Two take 2⌊L/3⌋+2 ≤ L for any L of at least 6;
  // a third takes 3⌊L/3⌋+3 > L, so it is refused.
  const std::size_t third = static_cast<std::size_t>(SyncEngine::kUncheckedBytesLimit / 3) + 1;
  auto big = [&](std::int32_t seq) {
    return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", lane, seq, 1, Bytes(third, 7));
  };
  CapturedLog log;
  EXPECT_EQ(b.engine->ingest({big(0), big(1)}), (Counts{2, 0, 0, 2}));
  EXPECT_EQ(b.engine->ingest({big(2)}), (Counts{1, 0, 1, 0}));
  EXPECT_THAT(log.matching("bytes of changes this device cannot check"), ::testing::SizeIs(1));
  b.engine->rehydrate();
  // After rehydrate the third envelope is still refused; the held count stays 2.
  EXPECT_EQ(b.engine->ingest({big(2)}), (Counts{1, 0, 1, 0}));
  const auto held = b.engine->heldSummaries();
  ASSERT_NE(held.find(lane), nullptr);
  EXPECT_EQ(held.find(lane)->count, 2);
}

// A malformed op inside an envelope that opened is forged: kept and chained so the lane stays
// whole, refused, warned about, never applied; and it no longer stops the lane or the opening.
TEST_F(IngestTest, MalformedOpIsForgedNotFatal) {
  // Each of the four payloads opens under the epoch key but fails to read as an op. openOp then
  // yields Forged, so each is stored, counted fresh and refused, and logged once.
  const std::vector<Bytes> payloads = {
      toBytes("{not json"),
      Bytes{0xC2, 1, 0, 0, 0, 0},  // 6 bytes: too short to be an event seal
      Bytes{0xC1, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},  // 18 bytes
      toBytes(R"({"recordId":"r"})"),
  };
  std::vector<LaneEnvelope> batch;
  for (std::size_t i = 0; i < payloads.size(); ++i)
    batch.push_back(fromA(static_cast<std::int32_t>(i), payloads[i]));
  batch.push_back(fromA(4, opJson("after", 1, a.id, {{SharedField::TITLE, text("ok")}})));
  CapturedLog log;
  // Five fresh envelopes, four of them also refused, and none locked.
  EXPECT_EQ(b.engine->ingest(batch), (Counts{5, 5, 4, 0}));
  EXPECT_EQ(log.matching("does not read as a change").size(), 4u);
  // All five envelopes are held, so the lane has no gap and seq 4 still applies.
  EXPECT_EQ(b.store->nextSeq("device-" + a.id), 5);
  EXPECT_NE(b.engine->state().record("after"), nullptr);
  EXPECT_EQ(b.engine->state().size(), 1u);
  const auto summaries = b.engine->laneSummaries();
  // Rehydrate opens the same payloads again as forged, so the state still holds only "after".
  EXPECT_NO_THROW(b.engine->rehydrate());
  EXPECT_EQ(b.engine->state().size(), 1u);
  EXPECT_EQ(b.engine->laneSummaries().entries(), summaries.entries());
}

// Any member of a calendar can write a change whose unknown key nests very deeply; it reads as
// malformed, is handled like any change that does not read, and the lane goes on.
TEST_F(IngestTest, DeeplyNestedOpIsMalformedNotACrash) {
  // 60000 nested brackets must end in readOp's ArgumentError path, not a crash, and the next seq
  // still applies.
  const std::size_t depth = 60000;
  const std::string deep = R"({"recordId":"r","x":)" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(,"stamp":{"counter":1,"deviceId":")" + a.id + R"("}})";
  CapturedLog log;
  EXPECT_EQ(b.engine->ingest({fromA(0, toBytes(deep)), fromA(1, opJson("after", 1, a.id))}),
            (Counts{2, 2, 1, 0}));
  EXPECT_EQ(log.matching("does not read as a change").size(), 1u);
  EXPECT_EQ(b.engine->state().record("r"), nullptr);
  EXPECT_NE(b.engine->state().record("after"), nullptr);
}

// A second envelope at a position the lane already holds is applied only when it is the same
// envelope; a different one is refused, so the state never holds an op the lanes do not.
TEST(IngestHeldPosition, AppliedOnlyWhenBytesEqual) {
  Peer a(0, epochKeys({0, 1}));
  Peer b(1, epochKeys({0, 1}));
  const std::string lane = "device-" + a.id;
  const LaneEnvelope held = sealedEnvelope("cal-1", lane, 0, 0, keyOf(0),
                                           opJson("r", 1, a.id, {{SharedField::TITLE, text("held")}}));
  // B's lane now holds seq 0 and is checked.
  EXPECT_EQ(b.engine->ingest({held}), (Counts{1, 1, 0, 0}));
  // Same seq under a newer epoch is admissible to the freshness store, but it is not the
  // envelope the lane holds.
  const LaneEnvelope other = sealedEnvelope("cal-1", lane, 0, 1, keyOf(1),
                                            opJson("r", 9, a.id, {{SharedField::TITLE, text("other")}}));
  CapturedLog log;
  // The freshness store admits seq 0 under the newer epoch, but delivered finds a held envelope
  // whose serialised bytes differ. It refuses before applying, so the title stays "held".
  EXPECT_EQ(b.engine->ingest({other}), (Counts{1, 0, 1, 0}));
  EXPECT_THAT(log.matching("WARNING"),
              ElementsAre(HasSubstr("Engine: refused an envelope on '" + lane +
                                    "' seq=0 that differs from the one held there")));
  EXPECT_EQ(b.engine->state().record("r")->get(SharedField::TITLE), text("held"));
  // After a restart the watermarks are gone: the held envelope itself is applied again, not
  // counted fresh.
  Peer restarted(1, epochKeys({0, 1}), std::nullopt, b.store);
  // The fresh peer has no watermarks. delivered reaches its third branch, the bytes match, and the
  // op is applied again without being stored or counted fresh.
  EXPECT_EQ(restarted.engine->ingest({held}), (Counts{1, 0, 0, 0}));
  EXPECT_EQ(restarted.store->all().size(), 1u);
}

// --- grants ---

class GrantTest : public ::testing::Test {
 protected:
  // A's keyring holds its own epoch-3 calendar key; B holds only its own epoch-0 key. A's
  // calendar-sealed ops therefore stay locked on B until a grant arrives.
  GrantTest()
      : a(0, epochKeys({0}),
          CalendarKeyring(deviceIdOf(deviceKeys(0)), kiv::envelope::EpochKeys({{3, keyOf(3, 1)}}))),
        b(1, epochKeys({0}),
          CalendarKeyring(deviceIdOf(deviceKeys(1)), kiv::envelope::EpochKeys({{0, keyOf(0, 2)}}))) {
    b.knows(a);
  }
  std::string grantId(const std::string& epoch) {
    // Owner, recipient, then epoch: the form CalendarGrants::parseId reads in acceptGrant.
    return "calendar-grant:" + a.id + ":" + b.id + ":" + epoch;
  }
  Peer a;
  Peer b;
};

TEST_F(GrantTest, GrantFillsTheKeyringAndUnlocksLockedOps) {
  a.engine->edit("note:e:1", {{SharedField::NOTE_BODY, text("secret")}});
  // The note is sealed under A's epoch-3 key. B has no key for (A, 3), so sealKeyFor returns null:
  // stored, locked, not applied.
  EXPECT_EQ(b.engine->ingest(a.store->all()), (Counts{1, 1, 0, 1}));
  EXPECT_EQ(b.engine->state().record("note:e:1"), nullptr);

  a.engine->edit(grantId("3"), grantChanges(b.keys.identity(), keyOf(3, 1)));
  // Only the grant at seq 1 is handed over. acceptGrant unwraps it with B's device keys and
  // changes the keyring, so rebuildState reopens the stored seq 0 and the note appears.
  EXPECT_EQ(b.engine->ingest(a.store->opsSince({{"device-" + a.id, 1}})), (Counts{1, 1, 0, 0}));
  EXPECT_EQ(b.engine->state().record("note:e:1")->get(SharedField::NOTE_BODY), text("secret"));
  EXPECT_EQ(*b.engine->keyring()->keyFor(a.id, 3), keyOf(3, 1));
  ASSERT_EQ(b.calendarStore->storedKeyrings.size(), 1u);
  EXPECT_TRUE(b.calendarStore->storedKeyrings[0].keyFor(a.id, 3).has_value());
}

TEST_F(GrantTest, RehydrateTakesHeldGrantsAndOpensWhatTheyUnlock) {
  a.engine->edit("note:e:1", {{SharedField::NOTE_BODY, text("secret")}});
  a.engine->edit(grantId("3"), grantChanges(b.keys.identity(), keyOf(3, 1)));
  // Stored as they come, but a keyring that was never saved lacks the key.
  for (const auto& e : a.store->all()) b.store->append(e);
  Peer reopened(1, epochKeys({0}), CalendarKeyring(b.id, kiv::envelope::EpochKeys({{0, keyOf(0, 2)}})),
                b.store);
  // Building the peer rebuilds state. The held grant changes the keyring, so rebuildState loops
  // once more and opens the note.
  EXPECT_EQ(reopened.engine->state().record("note:e:1")->get(SharedField::NOTE_BODY), text("secret"));
  EXPECT_EQ(reopened.calendarStore->storedKeyrings.size(), 1u);
}

TEST_F(GrantTest, AKeyTheVaultDidNotTakeIsNotHeldAndIsTakenAgainLater) {
  a.engine->edit("note:e:1", {{SharedField::NOTE_BODY, text("secret")}});
  a.engine->edit(grantId("3"), grantChanges(b.keys.identity(), keyOf(3, 1)));
  b.calendarStore->failKeyringWrites = true;
  // The keyring write fails while the grant is taken in; ingest throws, and B is left without the
  // key and with nothing stored.
  EXPECT_THROW(b.engine->ingest(a.store->all()), StateError);
  EXPECT_FALSE(b.engine->keyring()->keyFor(a.id, 3).has_value());
  EXPECT_TRUE(b.calendarStore->storedKeyrings.empty());

  b.calendarStore->failKeyringWrites = false;
  // The grant is still in the store, so the rebuild takes it again now that writes succeed.
  b.engine->rehydrate();
  EXPECT_EQ(*b.engine->keyring()->keyFor(a.id, 3), keyOf(3, 1));
  ASSERT_EQ(b.calendarStore->storedKeyrings.size(), 1u);
  EXPECT_EQ(b.engine->state().record("note:e:1")->get(SharedField::NOTE_BODY), text("secret"));
}

TEST_F(GrantTest, MalformedGrantsAreIgnored) {
  const FieldChanges good = grantChanges(b.keys.identity(), keyOf(3, 1));
  // Each grant fails one of acceptGrant's checks: epoch, id shape, a base64 text field, or
  // recipient. The ops still apply as records, so all 7 are fresh, with no warning and no key.
  const std::vector<std::pair<std::string, FieldChanges>> grants = {
      {grantId("-1"), good},  // a negative epoch names no key
      {grantId("x"), good},
      {"calendar-grant:" + a.id + ":" + b.id, good},
      {"calendar-grant:" + a.id + ":" + b.id + ":3:4", good},
      {grantId("3"), {{SharedField::CALENDAR_GRANT, text("not base64!")}}},
      {grantId("3"), {{SharedField::CALENDAR_GRANT, SharedValue(SharedValue::Number{3})}}},
      {"calendar-grant:" + a.id + ":someone:3", good},
  };
  for (const auto& [id, changes] : grants) a.engine->edit(id, changes);
  CapturedLog log;
  EXPECT_EQ(b.engine->ingest(a.store->all()), (Counts{7, 7, 0, 0}));
  EXPECT_THAT(log.matching("WARNING"), IsEmpty());
  EXPECT_FALSE(b.engine->keyring()->keyFor(a.id, 3).has_value());
  EXPECT_TRUE(b.calendarStore->storedKeyrings.empty());
  EXPECT_NO_THROW(b.engine->rehydrate());
}

// A grant on this device's own lane naming this device as owner adds nothing (own keys are
// never replaced), so it must not count as a change: the rebuild would otherwise never end.
TEST_F(GrantTest, GrantToItselfChangesNothing) {
  // acceptGrant finds no key for (B, 7) but stops at the owner check. Answering true would make
  // rebuildState repeat its loop forever.
  const Bytes selfGrant = SyncOp{"calendar-grant:" + b.id + ":" + b.id + ":7", SharedStamp{1, b.id},
                                 grantChanges(b.keys.identity(), keyOf(7, 1)), false}
                              .serialise();
  EXPECT_EQ(b.engine->ingest({sealedEnvelope("cal-1", "device-" + b.id, 0, 0, keyOf(0), selfGrant)}),
            (Counts{1, 1, 0, 0}));
  EXPECT_FALSE(b.engine->keyring()->keyFor(b.id, 7).has_value());
  EXPECT_TRUE(b.calendarStore->storedKeyrings.empty());
  EXPECT_NO_THROW(b.engine->rehydrate());
}

TEST_F(GrantTest, ForgedGrantIsStoredRefusedAndNeverApplied) {
  Peer c(2, epochKeys({0}));
  b.knows(c);
  // C writes a grant in A's name on its own lane.
  const Bytes forged = SyncOp{"calendar-grant:" + a.id + ":" + b.id + ":3", SharedStamp{1, c.id},
                              grantChanges(b.keys.identity(), keyOf(3, 9)), false}
                           .serialise();
  CapturedLog log;
  EXPECT_EQ(b.engine->ingest({sealedEnvelope("cal-1", "device-" + c.id, 0, 0, keyOf(0), forged)}),
            (Counts{1, 1, 1, 0}));
  EXPECT_EQ(log.matching("speaks for someone other than its lane's device").size(), 1u);
  EXPECT_EQ(b.store->all().size(), 1u);
  EXPECT_EQ(b.engine->state().size(), 0u);
  EXPECT_FALSE(b.engine->keyring()->keyFor(a.id, 3).has_value());
}

// Below a lane's base (a seeded or compacted start) no bytes are left to compare: an envelope
// there counts as already held, its op is applied again and a grant in it is looked at.
TEST_F(GrantTest, BelowTheBaseOpsApplyAndGrantsCount) {
  const std::string lane = "device-" + a.id;
  models::StateCheckpoint checkpoint;
  // A base at 10 with no envelopes held: seqs below 10 reach delivered's third branch, with
  // nothing stored there to compare.
  checkpoint.lanes.put(lane, models::CheckpointLane{10, std::string(64, 'a')});
  b.engine->seed(checkpoint);
  const auto env = [&](std::int32_t seq, const Bytes& payload) {
    return sealedEnvelope("cal-1", lane, seq, 0, keyOf(0), payload);
  };
  const auto sealedNote = [&](const std::string& id, std::int64_t counter) {
    return CalendarSeal::seal(kiv::provider(), keyOf(3, 1), 3, "cal-1", a.id,
                              opJson(id, counter, a.id, {{SharedField::NOTE_BODY, text("secret")}}));
  };
  const Bytes grant =
      SyncOp{grantId("3"), SharedStamp{2, a.id}, grantChanges(b.keys.identity(), keyOf(3, 1)), false}
          .serialise();
  CapturedLog log;
  // Seq 0 is locked because B lacks A's key, and it is not stored. Seq 1's grant adds the key, but
  // the rebuild has no stored copy of seq 0 to reopen.
  EXPECT_EQ(b.engine->ingest({env(0, sealedNote("note:e:1", 1)), env(1, grant)}), (Counts{2, 0, 0, 1}));
  ASSERT_TRUE(b.engine->keyring()->keyFor(a.id, 3).has_value());
  EXPECT_EQ(*b.engine->keyring()->keyFor(a.id, 3), keyOf(3, 1));
  EXPECT_EQ(b.calendarStore->storedKeyrings.size(), 1u);
  // Locked when it came and not held, so the rebuild after the grant cannot reach it.
  EXPECT_EQ(b.engine->state().record("note:e:1"), nullptr);

  // Seq 2 now opens under the granted key and applies; seq 3 is forged and refused. Nothing is
  // appended, so nextSeq stays 10.
  EXPECT_EQ(
      b.engine->ingest({env(2, sealedNote("note:e:2", 3)), env(3, opJson("member-name:" + b.id, 4, a.id))}),
      (Counts{2, 0, 1, 0}));
  EXPECT_THAT(log.matching("WARNING"),
              ElementsAre(HasSubstr("seq=3 speaks for someone other than its lane's device")));
  ASSERT_NE(b.engine->state().record("note:e:2"), nullptr);
  EXPECT_EQ(b.engine->state().record("note:e:2")->get(SharedField::NOTE_BODY), text("secret"));
  EXPECT_THAT(b.store->all(), IsEmpty());
  EXPECT_EQ(b.store->nextSeq(lane), 10);
}

TEST_F(GrantTest, SealsThatDoNotOpenAreForgedOrLocked) {
  const std::string lane = "device-" + a.id;
  const Bytes json = opJson("r", 1, a.id);
  Bytes badVersion = CalendarSeal::seal(kiv::provider(), keyOf(3, 1), 3, "cal-1", a.id, json);
  badVersion[1] = 2;
  Bytes unknownVersion = badVersion;
  unknownVersion[5] = 9;  // a key version B holds nothing for
  Bytes badEvent = EventSeal::seal(kiv::provider(), {b.keys.identity()}, "cal-1", a.id, json);
  badEvent.back() ^= 1;
  const Bytes notForB = EventSeal::seal(kiv::provider(), {a.keys.identity()}, "cal-1", a.id, json);
  a.engine->edit(grantId("3"), grantChanges(b.keys.identity(), keyOf(3, 1)));
  // The grant goes first so that B holds A's epoch-3 key when the seals below are tried.
  ASSERT_EQ(b.engine->ingest(a.store->all()).fresh, 1);

  CapturedLog log;
  const auto env = [&](std::int32_t seq, const Bytes& payload) {
    return sealedEnvelope("cal-1", lane, seq, 0, keyOf(0), payload);
  };
  // unknownVersion finds no key and is locked; badVersion finds a key but fails to open, so it is
  // forged; badEvent throws in EventSeal::open, so it is forged; notForB opens to nothing for B,
  // so it is locked. That gives {4,4,2,2}.
  EXPECT_EQ(b.engine->ingest({env(1, unknownVersion), env(2, badVersion), env(3, badEvent), env(4, notForB)}),
            (Counts{4, 4, 2, 2}));
  EXPECT_THAT(log.matching("WARNING"),
              ElementsAre(HasSubstr("Engine: a change on '" + lane +
                                    "' seq=2 does not open under its owner's Calendar key"),
                          HasSubstr("Engine: an event-sealed change on '" + lane + "' seq=3 does not open")));
}

}  // namespace
}  // namespace vostrelle::sharing::sync
