// Copies of one lane's history that part: a vault restored from an older copy, a relay that
// restarted with nothing, a relay that serves an old copy again or claims a false position, a
// member that posts a false cursor.
// Whatever the order, every op any device made ends on every device, and no stamp of a device
// ever stands for two different ops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/record_values.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using testing::Device;
using testing::kSlot;
using testing::Partners;
using vostrelle::testing::TestRelay;

using Edits = std::vector<std::pair<std::string, std::string>>;

// Two partners where A writes `before`, both run and A's vault is copied, then A writes `after`
// and both run again.
struct Restoring : Partners {
  std::vector<LaneEnvelope> backup;
  Restoring(const Edits& before, const Edits& after) {
    for (const auto& [record, title] : before) a.edit(record, title);
    a.round();
    b.round();
    backup = a.peer.engine->opsSince({});
    for (const auto& [record, title] : after) a.edit(record, title);
    a.round();
    b.round();
  }
  // The same device as A, its vault restored from the copy (or the first `ops` of it).
  std::unique_ptr<Device> restored(std::size_t ops = SIZE_MAX) {
    auto device = std::make_unique<Device>(0, relay.baseUrl());
    const auto end = backup.begin() + static_cast<std::ptrdiff_t>(std::min(ops, backup.size()));
    device->peer.engine->ingest(std::vector<LaneEnvelope>(backup.begin(), end));
    return device;
  }
};

std::string titleOf(const sync::SyncState& state, const std::string& record) {
  const auto r = state.record(record);
  if (!r) return "<none>";
  const std::string* text = sync::textOf(*r, sync::SharedField::TITLE);
  return text ? *text : "<cleared>";
}

std::map<std::string, std::string> titles(const Device& device) {
  std::map<std::string, std::string> out;
  const auto state = device.peer.engine->state();
  for (const char* id : {"r0", "r1", "r2", "n", "rb"}) out[id] = titleOf(state, id);
  return out;
}

// Every op a device's lane holds, opened, by its stamp; a stamp that stands for two different
// ops fails the test.
void expectOneOpPerStamp(const Device& device, const std::string& lane) {
  std::map<std::pair<std::int64_t, std::string>, Bytes> seen;
  for (const LaneEnvelope& e : device.peer.engine->opsSince({})) {
    if (e.lane() != lane) continue;
    const auto opened = device.peer.engine->openOp(e);
    ASSERT_NE(opened.syncOp(), nullptr);
    const sync::SyncOp& op = *opened.syncOp();
    const auto [it, fresh] =
        seen.emplace(std::make_pair(op.stamp.counter, op.stamp.deviceId), op.serialise());
    EXPECT_TRUE(fresh || it->second == op.serialise())
        << "stamp " << op.stamp.counter << " stands for two different ops on " << lane;
  }
}

// A's vault is restored from a copy that holds its first two ops, after A went on to write
// three more that B took in. Then the steps of each case run ('A': the restored device's round,
// 'B': its partner's, 'E': the relay restarts with nothing), then both run until they agree.
TEST(MailboxLaneHistory, ARestoredVaultAndAnEmptiedRelayLoseNoOp) {
  const struct {
    const char* name;
    const char* steps;
    int notes = 1;  // new notes the restored device writes: 4 make its copy the longer one
  } cases[] = {
      {"the relay kept everything", "AB"},
      {"relay emptied, the restored device runs first", "EAB"},
      {"relay emptied, the restored device runs first with the longer copy", "EAB", 4},
      {"relay emptied, the partner runs first", "EBA"},
      {"relay emptied after the restored device ran", "AEB"},
      {"relay emptied after the restored device ran with the longer copy", "AEB", 4},
      {"relay emptied twice, the partner refills it first", "EAEBA"},
      {"relay emptied twice, the restored device refills it first", "EBAEAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restoring p({{"r0", "v0"}, {"r1", "v1"}}, {{"r0", "Bread"}, {"r1", "Milk"}, {"r2", "Eggs"}});
    Device& b = p.b;
    b.edit("r1", "Milk and honey");
    b.edit("rb", "from b");
    const auto kept = p.restored();
    Device& restored = *kept;
    restored.edit("r0", "Tea");
    for (int i = 0; i < c.notes; ++i) restored.edit(i == 0 ? "n" : "n" + std::to_string(i), "a new note");

    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'A') restored.round();
      if (*step == 'B') b.round();
      if (*step == 'E') p.relay.forgetEverything();
    }
    for (int i = 0; i < 6; ++i) {
      restored.round();
      b.round();
    }

    const std::map<std::string, std::string> expected{
        {"r0", "Tea"}, {"r1", "Milk and honey"}, {"r2", "Eggs"}, {"n", "a new note"}, {"rb", "from b"}};
    for (int i = 1; i < c.notes; ++i)
      EXPECT_EQ(titleOf(b.peer.engine->state(), "n" + std::to_string(i)), "a new note");
    EXPECT_EQ(titles(restored), expected);
    EXPECT_EQ(titles(b), expected);
    EXPECT_EQ(b.peer.engine->state(), restored.peer.engine->state());
    const std::string own = restored.peer.engine->lane();
    EXPECT_EQ(restored.peer.engine->laneSummaries().find(own)->head,
              b.peer.engine->laneSummaries().find(own)->head);
    expectOneOpPerStamp(restored, own);
    expectOneOpPerStamp(b, own);
  }
}

// A partner that meets a copy of a device's lane forked from its own takes the copy in and goes
// on with it, keeps the ops of its copy the other lacks and carries them, as their author sealed
// them, to the device: it never makes a chain nobody wrote (its tail added onto the relay's copy),
// writes nothing of them under a stamp of its own, and loses no op of either.
TEST(MailboxLaneHistory, APartnerTakesAForkedCopyAndKeepsTheOpsOfItsOwn) {
  for (const int forks : {1, 4}) {
    SCOPED_TRACE(forks);
    Restoring p({{"r0", "v"}, {"r1", "v"}, {"r2", "v"}, {"r3", "v"}, {"r4", "v"}}, {});
    const std::string own = p.a.peer.engine->lane();
    p.relay.forgetEverything();
    const auto restored = p.restored(2);
    for (int i = 0; i < forks; ++i) restored->edit("f" + std::to_string(i), "restored");
    restored->round();
    const auto relayCopy = p.relay.laneEnvelopes(kSlot, own);

    p.b.round();
    EXPECT_EQ(p.relay.laneEnvelopes(kSlot, own), relayCopy);
    EXPECT_EQ(*p.b.peer.engine->heldSummaries().find(own), *restored->peer.engine->heldSummaries().find(own));
    restored->round();
    for (const auto* d : {&p.b, restored.get()}) {
      const auto state = d->peer.engine->state();
      for (int i = 0; i < 5; ++i) EXPECT_EQ(titleOf(state, "r" + std::to_string(i)), "v") << i;
      for (int i = 0; i < forks; ++i) EXPECT_EQ(titleOf(state, "f" + std::to_string(i)), "restored") << i;
    }
    // The restored device stamped its fork's ops as the lost ones were stamped: it places those it
    // gets back again under new stamps, which the partner takes in the next round.
    p.b.round();
    EXPECT_EQ(p.b.peer.engine->state(), restored->peer.engine->state());
  }
}

// A relay that serves again the copy of our lane that a resolved fork left behind (a hostile
// one, or one restored from its own backup) changes nothing: no edit made since is reverted,
// and both devices agree again within a few rounds.
TEST(MailboxLaneHistory, AnOldCopyServedAgainRevertsNothing) {
  Restoring p({{"r0", "v0"}, {"r1", "v1"}}, {{"r0", "Bread"}});
  TestRelay& relay = p.relay;
  Device& b = p.b;
  relay.forgetEverything();
  const auto kept = p.restored();
  Device& restored = *kept;
  restored.edit("r0", "Tea");
  restored.round();
  const std::string own = restored.peer.engine->lane();
  std::vector<LaneEnvelope> stale;
  for (const LaneEnvelope& e : restored.peer.engine->opsSince({})) {
    if (e.lane() == own) stale.push_back(e);
  }
  for (int i = 0; i < 4; ++i) {
    b.round();
    restored.round();
  }
  ASSERT_EQ(titleOf(b.peer.engine->state(), "r0"), "Tea");
  b.edit("r0", "Tea and biscuits");
  b.round();
  restored.round();
  ASSERT_EQ(titleOf(restored.peer.engine->state(), "r0"), "Tea and biscuits");

  relay.truncate(kSlot, own, 0);
  MailboxTransport(*b.client).upload(stale);
  for (int i = 0; i < 4; ++i) {
    restored.round();
    b.round();
  }
  EXPECT_EQ(titleOf(restored.peer.engine->state(), "r0"), "Tea and biscuits");
  EXPECT_EQ(titleOf(b.peer.engine->state(), "r0"), "Tea and biscuits");
  EXPECT_EQ(b.peer.engine->state(), restored.peer.engine->state());
  EXPECT_EQ(restored.peer.engine->laneSummaries().find(own)->head,
            b.peer.engine->laneSummaries().find(own)->head);
}

// A cursor is what a device says it holds; anyone who can write the relay's state can post one,
// under any name. One that names a position on our lane we never wrote, fixed or moving each
// round, and whether or not the device restarts between rounds, neither deletes our lane on the
// relay nor keeps a single op of ours from the partner.
TEST(MailboxLaneHistory, AFalseCursorNeverDeletesOrWithholdsOurLane) {
  const struct {
    const char* name;
    bool headChanges;  // a new false head every round
    bool restarts;     // the device starts afresh (a new mailbox) before every round
  } cases[] = {
      {"a fixed false cursor", false, false},
      {"a false cursor changing every round", true, false},
      {"a fixed false cursor across restarts", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    a.edit("r", "line 0");
    a.round();
    b.round();
    for (int i = 1; i <= 8; ++i) {
      LaneSummaries lie;
      const std::int32_t count = a.peer.engine->laneSummaries().find(own)->count + 1;
      lie.put(own, LaneSummary{count, std::string(64, c.headChanges ? "0123456789abcdef"[i] : 'e')});
      b.client->postCursor("mallory", lie, {});
      a.edit("r" + std::to_string(i), "line " + std::to_string(i));
      if (c.restarts) {
        MailboxSync restarted(*a.peer.engine, a.client, a.peer.calendarStore->ledgerFor(own), a.peer.id);
        restarted.runOnce(std::nullopt);
      } else {
        a.round();
      }
      b.round();
      EXPECT_EQ(titleOf(b.peer.engine->state(), "r" + std::to_string(i)), "line " + std::to_string(i)) << i;
    }
    for (const auto& request : p.relay.requests()) {
      EXPECT_FALSE(request.method == "DELETE" && request.path.ends_with("/lanes/" + own)) << request.path;
    }
    EXPECT_EQ(b.peer.engine->state(), a.peer.engine->state());
  }
}

// One stale state document (a cache, or one lie) about a lane whose copies parted after a
// restore: the relay's copy holds an edit the restored device lost, made under the stamp the
// restored device has used again. Judged by content, that edit is not held here; no copy that
// holds it is given up, and both devices end with every op of both histories.
TEST(MailboxLaneHistory, AStaleStateDocumentLosesNoEdit) {
  Restoring p({{"r0", "v0"}}, {{"r1", "Bread"}});
  const auto kept = p.restored();
  Device& restored = *kept;
  const std::string own = restored.peer.engine->lane();
  restored.edit("r1", "Tea");  // under the stamp "Bread" was written with
  const RelayState stale = [&] {
    RelayState s = *restored.client->state();
    s.cursors = {};
    return s;
  }();
  const auto relayCopy = p.relay.laneEnvelopes(kSlot, own);

  restored.mailbox.runOnce(stale);
  const auto after = p.relay.laneEnvelopes(kSlot, own);
  ASSERT_GE(after.size(), relayCopy.size());
  EXPECT_TRUE(std::equal(relayCopy.begin(), relayCopy.end(), after.begin()));
  for (int i = 0; i < 4; ++i) {
    p.b.round();
    restored.round();
  }
  bool breadKept = false;
  for (const LaneEnvelope& e : restored.peer.engine->opsSince({})) {
    const auto opened = restored.peer.engine->openOp(e);
    if (e.lane() == own && opened.syncOp() && opened.syncOp()->changes == testing::titled("Bread"))
      breadKept = true;
  }
  EXPECT_TRUE(breadKept);
  EXPECT_EQ(titleOf(restored.peer.engine->state(), "r1"), "Tea");
  EXPECT_EQ(p.b.peer.engine->state(), restored.peer.engine->state());
  expectOneOpPerStamp(restored, own);
}

// The restored device writes an op sealed for chosen readers before it meets the history it
// lost. Where that op is written again after the other history, it is sealed for the same
// readers: each reader gets it, a device that was not one of them never reads it, and every other
// op of both histories reaches every device.
TEST(MailboxLaneHistory, AnOpSealedForChosenReadersReachesEachOfThem) {
  Restoring p({{"r0", "v0"}}, {{"r1", "Bread"}});
  Device c(2, p.relay.baseUrl());
  const auto kept = p.restored();
  Device& restored = *kept;
  for (Device* d : {&p.a, &p.b, &c, &restored}) {
    for (const Device* other : {&p.a, &p.b, &c}) d->peer.knows(other->peer);
  }
  restored.peer.engine->edit("secret", testing::titled("for a and b"),
                             std::vector{p.a.peer.keys.identity(), p.b.peer.keys.identity()});
  restored.edit("r2", "after");
  for (int i = 0; i < 4; ++i) {
    restored.round();
    p.b.round();
    c.round();
  }
  for (const Device* d : {static_cast<const Device*>(&restored), static_cast<const Device*>(&p.b)}) {
    const auto state = d->peer.engine->state();
    EXPECT_EQ(titleOf(state, "secret"), "for a and b");
    EXPECT_EQ(titleOf(state, "r1"), "Bread");
    EXPECT_EQ(titleOf(state, "r2"), "after");
  }
  const auto state = c.peer.engine->state();
  EXPECT_EQ(titleOf(state, "secret"), "<none>");
  EXPECT_EQ(titleOf(state, "r1"), "Bread");
  EXPECT_EQ(titleOf(state, "r2"), "after");
  EXPECT_EQ(p.b.peer.engine->state(), restored.peer.engine->state());
  const std::string own = restored.peer.engine->lane();
  EXPECT_EQ(c.peer.engine->heldSummaries().find(own)->head,
            restored.peer.engine->heldSummaries().find(own)->head);
}

// The payloads of a device's lane on the relay, opened with the calendar's keys.
std::vector<Bytes> payloadsOn(TestRelay& relay, const std::string& lane) {
  std::vector<Bytes> out;
  for (const Bytes& bytes : relay.laneEnvelopes(kSlot, lane)) {
    const auto e = LaneEnvelope::deserialise(std::make_shared<const Bytes>(bytes));
    out.push_back(sync::testing::payloadOf(e, sync::testing::epochKeys({0})));
  }
  return out;
}

// A's lane, taken in by both partners: "r0", then the record "secret" titled `title` and sealed
// for `reader` alone (whose identity both devices know), then "r1". Answers what A's lane held
// before the secret op, as a copy of A's vault made then would.
std::vector<LaneEnvelope> aLaneWithASecret(Partners& p, Device& reader, const std::string& title) {
  for (Device* d : {&p.a, &p.b}) d->peer.knows(reader.peer);
  p.a.edit("r0", "v0");
  p.a.round();
  p.b.round();
  auto backup = p.a.peer.engine->opsSince({});
  p.a.peer.engine->edit("secret", testing::titled(title), std::vector{reader.peer.keys.identity()});
  p.a.edit("r1", "Bread");
  p.a.round();
  p.b.round();
  return backup;
}

// A partner meets a forked copy of A's lane where an op it would give up is sealed for readers
// it is not among: it keeps it (the very envelope), as every op it gives up, where nothing deletes
// it, takes the copy, and goes on taking A's later ops. It writes nothing on its own lane; A has
// what it lost and the partner can read from the partner, which carries it.
TEST(MailboxLaneHistory, APartnerThatCannotReadAnOpItGivesUpKeepsItAndFollowsTheLane) {
  Partners p;
  const auto backup = aLaneWithASecret(p, p.a, "for a alone");
  const std::string own = p.a.peer.engine->lane();
  const auto secret = p.b.peer.store->envelopeAt(own, 1);
  ASSERT_TRUE(secret);
  ASSERT_EQ(p.b.peer.engine->openOp(*secret).kind(), sync::SyncEngine::Opened::Kind::Locked);

  p.relay.forgetEverything();
  Device restored(0, p.relay.baseUrl());
  restored.peer.knows(p.b.peer);
  restored.peer.engine->ingest(backup);
  restored.edit("n", "a new note");
  restored.round();
  p.b.round();
  restored.edit("later", "after the fork");
  for (int i = 0; i < 3; ++i) {
    restored.round();
    p.b.round();
  }

  const auto state = p.b.peer.engine->state();
  EXPECT_EQ(titleOf(state, "later"), "after the fork");
  EXPECT_EQ(titleOf(state, "n"), "a new note");
  EXPECT_EQ(titleOf(state, "r1"), "Bread");
  EXPECT_EQ(titleOf(state, "r0"), "v0");
  EXPECT_EQ(titleOf(restored.peer.engine->state(), "r1"), "Bread");
  EXPECT_EQ(*p.b.peer.engine->heldSummaries().find(own), *restored.peer.engine->heldSummaries().find(own));
  const auto kept = p.b.peer.store->kept(own);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                          [&](const LaneEnvelope& e) { return e.serialise() == secret->serialise(); }),
            1);
  EXPECT_EQ(p.b.peer.engine->highWaterMarks().find(p.b.peer.engine->lane()), nullptr);
}

// A device meets another copy of its own lane while the part it would give up holds an op of its
// own it cannot read (sealed for readers it is not among): it takes the copy, places that op
// after it as it was sealed (the seal names calendar and author, not the seq), writes its other
// ops again, and goes on publishing. Each reader then reads the op; no op is lost.
TEST(MailboxLaneHistory, AnOwnOpThisDeviceCannotReadGoesOnAfterAForkedCopyAsItWasSealed) {
  Partners p;
  const auto backup = aLaneWithASecret(p, p.b, "for b alone");
  const std::string own = p.a.peer.engine->lane();
  const Bytes sealed = payloadsOn(p.relay, own).at(1);

  // The same identity, from a copy of A's vault made before, writes on while the relay lost
  // everything; A then meets that history as the relay's copy of its lane.
  p.relay.forgetEverything();
  {
    Device restored(0, p.relay.baseUrl());
    restored.peer.engine->ingest(backup);
    restored.edit("n", "a new note");
    restored.round();
  }
  p.a.round();
  p.a.edit("later", "after the fork");
  for (int i = 0; i < 3; ++i) {
    p.a.round();
    p.b.round();
  }

  const auto payloads = payloadsOn(p.relay, own);
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), sealed), 1);
  EXPECT_EQ(*p.a.peer.engine->laneSummaries().find(own), *p.b.peer.engine->laneSummaries().find(own));
  const auto state = p.b.peer.engine->state();
  EXPECT_EQ(titleOf(state, "secret"), "for b alone");
  EXPECT_EQ(titleOf(state, "later"), "after the fork");
  EXPECT_EQ(titleOf(state, "n"), "a new note");
  EXPECT_EQ(titleOf(state, "r1"), "Bread");
  EXPECT_EQ(titleOf(p.a.peer.engine->state(), "n"), "a new note");
  EXPECT_EQ(titleOf(p.a.peer.engine->state(), "secret"), "<none>");
  EXPECT_TRUE(p.a.peer.store->kept(own).empty());
}

// Three devices, one away while A's lane forks: A's vault is restored and the relay emptied, A
// writes again and C takes A's new history from the relay, while B, away, holds the part A lost.
// Once B is back, all three hold every op of both histories and agree, and each goes on taking
// A's later ops.
TEST(MailboxLaneHistory, ThreeDevicesOneAwayWhileALaneForksAllConverge) {
  for (const bool cFirst : {true, false}) {
    SCOPED_TRACE(cFirst ? "C runs before B is back" : "B is back before C runs");
    Partners p;
    Device c(2, p.relay.baseUrl());
    p.a.edit("r0", "v0");
    for (Device* d : {&p.a, &p.b, &c}) d->round();
    const auto backup = p.a.peer.engine->opsSince({});
    p.a.edit("r1", "Bread");
    p.a.edit("r2", "Eggs");
    p.a.round();
    p.b.round();  // B holds the part A is about to lose; then B is away

    p.relay.forgetEverything();
    Device restored(0, p.relay.baseUrl());
    restored.peer.engine->ingest(backup);
    restored.edit("r1", "Tea");  // under the stamp "Bread" was written with
    restored.edit("n", "a new note");
    restored.round();
    if (cFirst) c.round();
    p.b.round();
    c.round();
    for (int i = 0; i < 3; ++i) {
      for (Device* d : {&restored, &p.b, &c}) d->round();
    }
    restored.edit("later", "after the fork");
    for (int i = 0; i < 2; ++i) {
      for (Device* d : {&restored, &p.b, &c}) d->round();
    }

    const std::map<std::string, std::string> expected{
        {"r0", "v0"}, {"r1", "Tea"}, {"r2", "Eggs"}, {"n", "a new note"}, {"rb", "<none>"}};
    for (const Device* d : {&restored, &p.b, &c}) {
      EXPECT_EQ(titles(*d), expected);
      EXPECT_EQ(titleOf(d->peer.engine->state(), "later"), "after the fork");
      EXPECT_EQ(d->peer.engine->state(), restored.peer.engine->state());
    }
  }
}

// A device restored from a backup stamps a change as an op the backup lacks was stamped; a
// partner changed the same field since, having seen that op, and only the relay holds the
// partner's change. The restored device's round takes the partner's change in before it takes the
// relay's copy of its lane, so its own change, written again where its stamp stands for another
// op, keeps its place in the order and never wins over the partner's change, whichever device's
// id sorts first.
TEST(MailboxLaneHistory, AnOwnChangeWrittenAgainNeverWinsOverAPartnersLaterChangeOnlyTheRelayHolds) {
  for (const int owner : {0, 1}) {
    SCOPED_TRACE(owner);
    TestRelay relay;
    sync::testing::CapturedLog log;
    Device a(owner, relay.baseUrl());
    Device b(1 - owner, relay.baseUrl());
    a.edit("r0", "v0");
    a.round();
    b.round();
    const auto backup = a.peer.engine->opsSince({});
    a.edit("r1", "Bread");
    a.round();
    b.round();
    b.edit("r1", "Milk");
    b.round();

    Device restored(owner, relay.baseUrl());
    restored.peer.engine->ingest(backup);
    restored.edit("r1", "Tea");  // under the stamp "Bread" was written with
    restored.round();
    for (int i = 0; i < 3; ++i) {
      b.round();
      restored.round();
    }
    EXPECT_EQ(titleOf(restored.peer.engine->state(), "r1"), "Milk");
    EXPECT_EQ(titleOf(b.peer.engine->state(), "r1"), "Milk");
    EXPECT_EQ(b.peer.engine->state(), restored.peer.engine->state());
    expectOneOpPerStamp(restored, restored.peer.engine->lane());
  }
}

// A device whose own lane the relay drained once its partner had confirmed the ops, and whose
// vault holds none of the lane (a store lost, or restored from a backup older than its first op),
// starts its lane at the relay's count, whatever part of the lane the relay still serves, and
// what it writes then reaches its partner under stamps it never used before. So does what it
// wrote before its first round, under the stamps the lost ops had: its ops move on to follow
// the relay's count under new stamps.
TEST(MailboxLaneHistory, ADrainedOwnLaneTheVaultHoldsNoneOfReachesThePartner) {
  const struct {
    std::int32_t ops;
    std::int32_t drained;
    bool writesFirst;
  } cases[] = {{5, 5, false}, {300, 250, false}, {5, 5, true}, {300, 250, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.drained) + " of " + std::to_string(c.ops) + " drained" +
                 (c.writesFirst ? ", written before the first round" : ""));
    Partners p;
    const std::string own = p.a.peer.engine->lane();
    for (std::int32_t i = 0; i < c.ops; ++i) p.a.edit("r" + std::to_string(i % 7), "v" + std::to_string(i));
    p.a.round();
    p.b.round();
    p.b.edit("rb", "from b");
    p.b.round();
    p.relay.drain(kSlot, own, c.drained);

    Device lost(0, p.relay.baseUrl());
    if (!c.writesFirst) lost.round();
    lost.edit("n", "after the loss");
    lost.edit("r0", "changed after the loss");
    for (int i = 0; i < 3; ++i) {
      lost.round();
      p.b.round();
    }
    const auto state = p.b.peer.engine->state();
    EXPECT_EQ(titleOf(state, "n"), "after the loss");
    EXPECT_EQ(titleOf(state, "r0"), "changed after the loss");
    EXPECT_EQ(titleOf(state, "r1"), "v" + std::to_string(c.ops - 1 - (c.ops - 2) % 7));
    EXPECT_EQ(titleOf(lost.peer.engine->state(), "rb"), "from b");
    EXPECT_EQ(p.b.peer.engine->laneSummaries().find(own)->count, c.ops + 2);
    EXPECT_EQ(*p.b.peer.engine->laneSummaries().find(own), *lost.peer.engine->laneSummaries().find(own));
    expectOneOpPerStamp(p.b, own);
  }
}

// One false answer about where a device's own lane stands, while the device holds nothing of
// it, never silences it: once the honest relay refuses what it writes from there and holds
// nothing at or above it, the device publishes from where the relay really stands.
TEST(MailboxLaneHistory, OneFalsePositionNeverSilencesANewDevice) {
  for (const std::int32_t drained : {0, 7}) {
    SCOPED_TRACE(drained);
    Partners p;
    TestRelay& relay = p.relay;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    relay.answerNext(200,
                     R"({"lanes":{")" + own + R"(":{"count":7,"head":")" + std::string(64, 'a') +
                         R"(","drained":)" + std::to_string(drained) + R"(}},"cursors":{}})",
                     "application/json");
    a.round();
    a.edit("r0", "from a");
    a.edit("r1", "from a");
    for (int i = 0; i < 3; ++i) {
      a.round();
      b.round();
    }
    EXPECT_EQ(titleOf(b.peer.engine->state(), "r0"), "from a");
    EXPECT_EQ(titleOf(b.peer.engine->state(), "r1"), "from a");
    EXPECT_EQ(relay.laneEnvelopes(kSlot, own).size(), 2u);
    EXPECT_EQ(b.peer.engine->state(), a.peer.engine->state());
  }
}

// What a device holds after a relay served it the two copies of one lane in turn: every lane's
// length and ops, the ops kept aside, the titles.
struct Holding {
  std::map<std::string, std::int32_t> lanes;
  std::map<std::string, std::set<Bytes>> ops;
  std::map<std::string, std::size_t> kept;
  std::map<std::string, std::string> titles;
  bool operator==(const Holding&) const = default;
};

Holding holding(const Device& device) {
  Holding out;
  for (const auto& [lane, summary] : device.peer.engine->heldSummaries()) {
    out.lanes[lane] = summary.count;
    out.kept[lane] = device.peer.store->kept(lane).size();
  }
  for (const LaneEnvelope& e : device.peer.engine->opsSince({})) {
    const auto opened = device.peer.engine->openOp(e);
    if (const sync::SyncOp* op = opened.syncOp()) out.ops[e.lane()].insert(op->serialise());
  }
  out.titles = titles(device);
  return out;
}

std::vector<LaneEnvelope> laneOf(const Device& device, const std::string& lane) {
  std::vector<LaneEnvelope> out;
  for (const LaneEnvelope& e : device.peer.engine->opsSince({})) {
    if (e.lane() == lane) out.push_back(e);
  }
  return out;
}

// A relay that serves two authentic copies of a device's lane in turn (a replica restored from a
// backup beside the current one), to a partner or to the owner itself: each op is placed again
// once at most, so after two flips and after six the device holds the same, and every edit of
// both copies stands where it stood.
TEST(MailboxLaneHistory, TwoCopiesServedInTurnGrowNothing) {
  for (const bool toOwner : {false, true}) {
    SCOPED_TRACE(toOwner ? "shown to the owner" : "shown to a partner");
    Restoring p({{"r0", "v0"}, {"r1", "v1"}}, {{"r0", "Bread"}, {"r1", "Milk"}});
    const std::string own = p.a.peer.engine->lane();
    const auto current = laneOf(p.a, own);
    p.relay.forgetEverything();
    const auto restored = p.restored();
    restored->edit("r2", "Tea");
    restored->edit("n", "a new note");
    restored->round();
    const auto older = laneOf(*restored, own);
    Device& shown = toOwner ? *restored : p.b;
    auto serve = [&](const std::vector<LaneEnvelope>& copy) {
      p.relay.truncate(kSlot, own, 0);
      MailboxTransport(*p.b.client).upload(copy);
    };
    std::vector<Holding> after;
    for (int flip = 1; flip <= 6; ++flip) {
      serve((flip % 2 == 1) == toOwner ? current : older);
      shown.round();
      if (flip == 2 || flip == 6) after.push_back(holding(shown));
    }
    EXPECT_EQ(after[0].lanes, after[1].lanes);
    EXPECT_EQ(after[0].ops, after[1].ops);
    EXPECT_EQ(after[0].kept, after[1].kept);
    EXPECT_EQ(after[0].titles, after[1].titles);
    EXPECT_EQ(after[1].titles.at("r2"), "Tea");
    EXPECT_EQ(after[1].titles.at("n"), "a new note");
    expectOneOpPerStamp(shown, own);
  }
}

// An old authentic copy of A's lane (a replica restored from a backup, which went on to write
// its own op) is served once, to the partner or to A itself; then the relay holds A's lane again.
// An op of A's that the copy lacks is placed again by A where it stood in the order (a partner
// keeps it and carries it, as A sealed it), so a rename made after it, on the other device, stands
// on both.
TEST(MailboxLaneHistory, AnOldCopyServedOnceLetsALaterRenameStand) {
  for (const bool toOwner : {false, true}) {
    SCOPED_TRACE(toOwner ? "shown to the owner" : "shown to a partner");
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    const std::string theirs = b.peer.engine->lane();
    a.edit("r0", "v0");
    a.round();
    b.round();
    const auto backup = laneOf(a, own);
    a.edit("r1", "Milk");
    a.round();
    b.edit("rb", "from b");
    b.round();
    a.round();
    // The replica knows what B wrote since, so its own op takes a stamp the current copy never used.
    Device replica(0, p.relay.baseUrl());
    replica.peer.engine->ingest(backup);
    replica.peer.engine->ingest(laneOf(b, theirs));
    replica.edit("r2", "older");
    replica.edit("r2", "old");
    const auto older = laneOf(replica, own);
    auto serve = [&](const std::vector<LaneEnvelope>& copy) {
      p.relay.truncate(kSlot, own, 0);
      MailboxTransport(*b.client).upload(copy);
    };
    if (toOwner) {
      b.edit("r1", "Milk and honey");
      serve(older);
      a.round();
    } else {
      for (int i = 0; i < 3; ++i) b.edit("rb", "b again " + std::to_string(i));
      serve(older);
      b.round();
      serve(laneOf(a, own));
      a.edit("r1", "Milk and honey");
    }
    for (int i = 0; i < 4; ++i) {
      a.round();
      b.round();
    }
    for (const Device* d : {&a, &b}) {
      const auto state = d->peer.engine->state();
      EXPECT_EQ(titleOf(state, "r1"), "Milk and honey");
      EXPECT_EQ(titleOf(state, "r2"), "old");
      EXPECT_EQ(titleOf(state, "r0"), "v0");
    }
    EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());
    expectOneOpPerStamp(a, own);
  }
}

// A deletion on a copy of A's lane that another copy lacks stays a deletion on every device,
// whichever device meets the other copy first; the record deleted, with nothing written to it
// since, never comes back, and what the other copy wrote arrives.
TEST(MailboxLaneHistory, ADeletionGivenUpForAnotherCopyStaysDeleted) {
  const struct {
    const char* name;
    const char* steps;  // 'A': A's round, 'B': the partner's, 'S': the relay serves A's lane again
  } cases[] = {
      {"the partner meets the other copy, then A", "BA"},
      {"the partner meets the other copy, then the relay serves A's lane again", "BSA"},
      {"A meets the other copy first", "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    a.edit("r0", "v0");
    a.edit("r1", "v1");
    a.round();
    b.round();
    const auto backup = laneOf(a, own);
    a.peer.engine->remove("r1");
    a.round();
    b.round();
    ASSERT_EQ(titleOf(b.peer.engine->state(), "r1"), "<none>");
    Device replica(0, p.relay.baseUrl());
    replica.peer.engine->ingest(backup);
    replica.edit("r2", "from the replica");
    const auto current = laneOf(a, own);
    p.relay.truncate(kSlot, own, 0);
    MailboxTransport(*b.client).upload(laneOf(replica, own));
    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'A') a.round();
      if (*step == 'B') b.round();
      if (*step == 'S') {
        p.relay.truncate(kSlot, own, 0);
        MailboxTransport(*b.client).upload(current);
      }
    }
    for (int i = 0; i < 4; ++i) {
      a.round();
      b.round();
    }
    for (const Device* d : {&a, &b}) {
      const auto state = d->peer.engine->state();
      EXPECT_EQ(titleOf(state, "r1"), "<none>");
      EXPECT_EQ(titleOf(state, "r0"), "v0");
      EXPECT_EQ(titleOf(state, "r2"), "from the replica");
    }
    EXPECT_EQ(a.peer.engine->state(), b.peer.engine->state());
  }
}

// Whether `later` holds everything `earlier` did: every field at its value or at a later one,
// and every deletion.
void expectHoldsAll(const sync::SyncState& earlier, const sync::SyncState& later) {
  earlier.forEach([&](const sync::SharedRecord& was) {
    const auto now = later.find(was.id());
    ASSERT_NE(now, nullptr) << was.id();
    if (was.deletedAt()) {
      EXPECT_TRUE(now->deletedAt()) << was.id();
    }
    for (const auto& [field, value] : was.fields()) {
      const sync::StampedValue* held = now->fields().find(field);
      ASSERT_NE(held, nullptr) << was.id();
      EXPECT_TRUE(held->stamp > value.stamp || held->value == value.value) << was.id() << " lost a field";
    }
  });
}

// What a device knows only grows: taking either copy of a lane, in turn, the state holds every
// value and deletion it held before (or a later one), and the same state comes back when the
// device opens its store again. The restored device has seen B's later edit, so no stamp of one
// copy stands for another op on the other.
TEST(MailboxLaneHistory, TakingACopyUnIngestsNothing) {
  for (const bool toOwner : {false, true}) {
    SCOPED_TRACE(toOwner ? "shown to the owner" : "shown to a partner");
    Restoring p({{"r0", "v0"}, {"r1", "v1"}}, {{"r0", "Bread"}, {"r1", "Milk"}});
    const std::string own = p.a.peer.engine->lane();
    const auto current = laneOf(p.a, own);
    p.b.edit("rb", "from b");
    p.b.round();
    p.relay.forgetEverything();
    const auto restored = p.restored();
    restored->peer.engine->ingest(laneOf(p.b, p.b.peer.engine->lane()));
    restored->edit("r2", "Tea");
    restored->peer.engine->remove("r1");
    restored->edit("n", "a new note");
    restored->round();
    const auto older = laneOf(*restored, own);
    Device& shown = toOwner ? *restored : p.b;
    for (int flip = 1; flip <= 3; ++flip) {
      p.relay.truncate(kSlot, own, 0);
      MailboxTransport(*p.b.client).upload((flip % 2 == 1) == toOwner ? current : older);
      const auto before = shown.peer.engine->state();
      shown.round();
      const auto after = shown.peer.engine->state();
      expectHoldsAll(before, after);
      const sync::testing::Peer reopened(toOwner ? 0 : 1, sync::testing::epochKeys({0}), std::nullopt,
                                         shown.peer.store);
      EXPECT_EQ(reopened.engine->state(), after);
    }
  }
}

// A device restored from a backup, holding the start of its lane that the relay drained beyond, or
// none of it: whether it wrote since (its lane then went another way) or not, the partner carries
// what it lacks, and its lane ends where the relay's does, with what it wrote after it.
TEST(MailboxLaneHistory, ARestoredDeviceTakesItsLaneBackFromWhatThePartnerCarries) {
  const struct {
    const char* name;
    bool holdsNone;
    bool writesFirst;
  } cases[] = {
      {"nothing written", false, false},
      {"written before the first round", false, true},
      {"a backup from before its first op, nothing written", true, false},
      {"a backup from before its first op, written before the first round", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    a.edit("r0", "v0");
    a.edit("r1", "v1");
    a.round();
    b.round();
    const auto backup = c.holdsNone ? std::vector<LaneEnvelope>() : laneOf(a, own);
    a.edit("r1", "after the backup");
    a.round();
    b.round();
    p.relay.drain(kSlot, own, 3);

    Device restored(0, p.relay.baseUrl());
    if (!backup.empty()) restored.peer.engine->ingest(backup);
    if (c.writesFirst) restored.edit("n", "after the restore");
    for (int i = 0; i < 3; ++i) {
      restored.round();
      b.round();
    }
    EXPECT_EQ(titleOf(restored.peer.engine->state(), "r0"), "v0");
    EXPECT_EQ(titleOf(restored.peer.engine->state(), "r1"), "after the backup");
    EXPECT_EQ(titleOf(b.peer.engine->state(), "r1"), "after the backup");
    EXPECT_EQ(restored.peer.engine->state(), b.peer.engine->state());
    EXPECT_EQ(*b.peer.engine->laneSummaries().find(own), *restored.peer.engine->laneSummaries().find(own));
    EXPECT_EQ(restored.peer.engine->laneSummaries().find(own)->count, c.writesFirst ? 4 : 3);
  }
}

// A device holding nothing of its lane runs two rounds on a state the relay made up, which places
// its lane at a count and head no copy holds: its lane begins there, and what it writes goes up from seq 0
// once the relay's copy turns out to end below that base. Its vault then comes back from a copy taken while
// its lane began at the false base. The relay's copy, served from that base on another history, is none it
// can take; it waits for the partner to carry its lane and takes that in from seq 0, what it holds above the
// base going on after it, and adds nothing to the relay's copy meanwhile: both devices end on the same lane
// and state, every title written standing.
TEST(MailboxLaneHistory, AnOwnLaneBegunAtABaseTheRelayMadeUpComesBackAsThePartnerHoldsIt) {
  for (const bool writesFirst : {false, true}) {
    SCOPED_TRACE(writesFirst ? "written before the first round" : "nothing written");
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    b.edit("rb", "b's");
    b.round();
    auto madeUp = a.client->state();
    ASSERT_TRUE(madeUp);
    madeUp->lanes.put(own, RelayLane{2, std::string(64, 'a'), 2, std::nullopt, {}, {}});
    // Stated for two rounds in a row, the relay's word is taken.
    a.mailbox.runOnce(madeUp);
    a.mailbox.runOnce(madeUp);
    ASSERT_EQ(a.peer.engine->laneStart(own), 2);
    a.edit("r0", "v0");
    const auto copy = std::make_shared<sync::InMemoryLaneStore>(
        *dynamic_cast<const sync::InMemoryLaneStore*>(a.peer.store.get()));
    a.round();
    b.round();
    a.edit("r1", "v1");
    a.edit("r2", "v2");
    a.round();
    b.round();

    Device restored(0, p.relay.baseUrl(), {}, {0}, copy);
    if (writesFirst) restored.edit("n", "after the restore");
    for (int i = 0; i < 3; ++i) {
      restored.round();
      b.round();
    }
    EXPECT_EQ(titles(restored), titles(b));
    for (const char* record : {"r0", "r1", "r2"})
      EXPECT_EQ(titleOf(restored.peer.engine->state(), record), "v" + std::string(record).substr(1));
    EXPECT_EQ(titleOf(b.peer.engine->state(), "n"), writesFirst ? "after the restore" : "<none>");
    EXPECT_EQ(restored.peer.engine->state(), b.peer.engine->state());
    EXPECT_EQ(*b.peer.engine->laneSummaries().find(own), *restored.peer.engine->laneSummaries().find(own));
    std::vector<Bytes> held;
    for (const LaneEnvelope& e : laneOf(restored, own)) held.push_back(e.serialise());
    EXPECT_EQ(p.relay.laneEnvelopes(kSlot, own), held);
    expectOneOpPerStamp(restored, own);
  }
}

// A's vault is restored from a backup after its partner took every op of its lane and the relay
// drained it. A's lane waits while a partner's cursor states it holds more of it; the partner
// carries what A lacks, as A signed it, and A takes it in as the relay's copy, what it wrote since
// the restore going on after it: the rename and the clear A made after the backup, which only the
// partner holds, stand. A cursor only schedules: one made up under the partner's name, or the
// partner's old one replayed, makes A wait and ask, and the partner's honest answer decides; so
// does one that claims the partner holds A's lane as A holds it, as A waits a round on a copy the
// relay states and serves nothing of. Shown after rounds in which the relay, emptied, took A's
// lane afresh, that claim lets A start its lane again at the relay's count a round later, before
// the partner answers, every op of the backup that still stands placed again under a new stamp:
// then the rename and the clear lose to them. Both devices end on the same lane and state either way.
TEST(MailboxLaneHistory, ARestoredDeviceMeetingItsDrainedLaneTakesBackWhatItsPartnerCarries) {
  // What the relay shows of the partner's cursor before A's round.
  enum class Shown {
    Own,       // the partner's own cursors
    MadeUp,    // a cursor at 9 under a false head
    HoldsNew,  // a cursor holding A's lane as A holds it, the op A wrote after the restore included
    Replayed,  // the partner's own cursor from before the restore, holding A's lost lane
  };
  const struct {
    const char* name;
    Shown shown;
    // Rounds of A alone (the relay serves B nothing) in which the relay, emptied first, takes A's
    // lane and shows the cursor before each; then it serves its old, drained copy of A's lane again.
    int lyingRounds = 0;
  } cases[] = {
      {"the partner's own cursors", Shown::Own},
      {"a cursor the relay makes up", Shown::MadeUp},
      {"a cursor the relay makes up that holds the op written after the restore", Shown::HoldsNew},
      {"a cursor the relay makes up for two rounds over its copy of the new op, then its old copy",
       Shown::HoldsNew, 2},
      {"a cursor the relay makes up for many rounds over its copy of the new op, then its old copy",
       Shown::HoldsNew, 12},
      {"the partner's cursor from before the restore, replayed for many rounds, then the old copy",
       Shown::Replayed, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partners p;
    Device& a = p.a;
    Device& b = p.b;
    const std::string own = a.peer.engine->lane();
    const LaneMarks& acks = a.peer.calendarStore->peerAcks;
    a.edit("r0", "v0");
    a.edit("r1", "v1");
    a.round();
    b.round();
    a.round();
    ASSERT_NE(acks.find(own), nullptr);
    ASSERT_EQ(*acks.find(own), 2);
    const auto backup = laneOf(a, own);
    const LaneMarks backupAcks = acks;
    a.edit("r0", "Bread");
    sync::FieldChanges cleared;
    cleared.put(sync::SharedField::TITLE, std::nullopt);
    a.peer.engine->edit("r1", cleared);
    a.round();
    b.round();
    ASSERT_EQ(titleOf(b.peer.engine->state(), "r1"), "<cleared>");
    const RelayState before = *b.client->state();
    p.relay.drain(kSlot, own, 4);
    p.relay.stash(own, "drained");

    Device restored(0, p.relay.baseUrl());
    restored.peer.engine->ingest(backup);
    restored.peer.calendarStore->peerAcks = backupAcks;
    restored.edit("n", "after the restore");
    const auto lie = [&] {
      LaneSummaries cursor;
      if (c.shown == Shown::Replayed) {
        for (const auto& [lane, entry] : *before.cursors.find(b.peer.id))
          cursor.put(lane, LaneSummary{entry.count, entry.head});
        b.client->postCursor(b.peer.id, cursor, {});
        return;
      }
      cursor.put(own, c.shown == Shown::MadeUp ? LaneSummary{9, std::string(64, 'e')}
                                               : *restored.peer.engine->laneSummaries().find(own));
      b.client->postCursor(b.peer.id, cursor, {});
    };
    if (c.lyingRounds > 0) {
      p.relay.forgetEverything();
      for (int i = 0; i < c.lyingRounds; ++i) {
        lie();
        restored.round();
      }
      p.relay.serve("drained");
      lie();
      restored.round();
    } else if (c.shown != Shown::Own) {
      lie();
    }
    for (int i = 0; i < 3; ++i) {
      restored.round();
      b.round();
    }
    const auto state = b.peer.engine->state();
    const bool carried = c.shown != Shown::HoldsNew || c.lyingRounds == 0;
    EXPECT_EQ(titleOf(state, "r0"), carried ? "Bread" : "v0");
    EXPECT_EQ(titleOf(state, "r1"), carried ? "<cleared>" : "v1");
    EXPECT_EQ(titleOf(state, "n"), "after the restore");
    EXPECT_EQ(state, restored.peer.engine->state());
    EXPECT_EQ(*b.peer.engine->laneSummaries().find(own), *restored.peer.engine->laneSummaries().find(own));
  }
}

// A's lane, which B confirmed whole, meets a shorter copy of it on the relay, on another history
// and drained beyond where the two part (a replica restored from a backup wrote it): A's lane
// starts again at the relay's count, below where B confirmed the old one. The ledger keeps the
// greatest count B reported, which named envelopes of the old lane; an op A writes on the new one
// goes up.
TEST(MailboxLaneHistory, OurLaneStartedAgainBelowItsConfirmedEndStillUploadsItsNewOps) {
  Partners p;
  Device& a = p.a;
  const std::string own = a.peer.engine->lane();
  const LaneMarks& acks = a.peer.calendarStore->peerAcks;
  for (int i = 0; i < 6; ++i) a.edit("r" + std::to_string(i), "v" + std::to_string(i));
  a.round();
  p.b.round();
  a.round();
  ASSERT_TRUE(ownLaneAcknowledged(a));
  ASSERT_EQ(*acks.find(own), 6);

  Device replica(0, p.relay.baseUrl());
  const auto lane = laneOf(a, own);
  replica.peer.engine->ingest({lane.begin(), lane.begin() + 2});
  for (int i = 0; i < 3; ++i) replica.edit("f" + std::to_string(i), "from the replica");
  p.relay.truncate(kSlot, own, 0);
  MailboxTransport(*p.b.client).upload(laneOf(replica, own));
  p.relay.drain(kSlot, own, 3);
  a.round();
  ASSERT_EQ(a.peer.engine->laneStart(own), 5);

  a.edit("n", "after the start");
  a.round();
  const auto served = p.b.client->fetchSince(own, 5);
  ASSERT_EQ(served.size(), 7u);  // the six ops placed again after the relay's copy, then the new one
  for (const LaneEnvelope& e : served)
    EXPECT_EQ(e.serialise(), a.peer.store->envelopeAt(own, e.seq())->serialise());
  EXPECT_EQ(*acks.find(own), 6);
}

}  // namespace
}  // namespace vostrelle::sharing::relay
