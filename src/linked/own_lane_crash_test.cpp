// Taking in another copy of the own lane (a device restored from a backup that wrote before its
// first round) rewrites the lane in the vault. A crash at any of those writes must lose no op of
// either copy once the device reopens and goes through a round.
#include <gtest/gtest.h>

#include "sharing/relay/mailbox_test_support.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::linked {
namespace {

using sharing::relay::testing::Device;
using sharing::relay::testing::kSlot;
using sharing::storage::sealed::SealedLaneStore;
using sharing::storage::testing::FaultyStorage;
using sharing::storage::testing::MemoryStorage;
using sharing::storage::testing::vaultStore;
using sharing::sync::SharedField;
using sharing::sync::SharedValue;
using sharing::sync::SyncState;

std::string titleOf(const SyncState& state, const std::string& record) {
  const auto found = state.record(record);
  if (!found) return "(none)";
  const auto& title = found->get(SharedField::TITLE);
  return title ? title->as<SharedValue::Text>()->value : "(no title)";
}

// The desktop application, which shares the vault and this device's lane, writes one change on
// the lane as the vault's index has it: the change of record "app", at the index's next seq,
// stamped above every change the lane holds up to there.
void appendAsTheApplication(const sharing::storage::sealed::SealedStore& vault, const std::string& own) {
  const auto index = SealedLaneStore::decodeIndex(*vault.get(std::string(SealedLaneStore::kIndexRecord)));
  ASSERT_TRUE(index);
  const std::int32_t next = index->find(own) ? *index->find(own) : 0;
  auto lane = std::make_shared<sharing::sync::InMemoryLaneStore>("cal-1");
  for (std::int32_t seq = 0; seq < next; ++seq) {
    const auto entry = vault.get(SealedLaneStore::entryName(own, seq));
    ASSERT_TRUE(entry);
    lane->append(sharing::sync::LaneEnvelope::deserialise(*entry));
  }
  sharing::sync::testing::Peer application(0, sharing::sync::testing::epochKeys({0}), std::nullopt, lane);
  application.engine->edit("app", sharing::relay::testing::titled("from the app"));
  const auto written = lane->envelopeAt(own, next);
  ASSERT_TRUE(written);
  ASSERT_TRUE(vault.put(SealedLaneStore::entryName(own, next), written->serialise()));
  sharing::sync::LaneMarks grown = *index;
  grown.put(own, next + 1);
  ASSERT_TRUE(vault.put(std::string(SealedLaneStore::kIndexRecord), SealedLaneStore::encodeIndex(grown)));
}

void expectNoOpLostWhereverTheTakeInStops(bool applicationAppends);

// With the application writing on the lane after the crash and before the device reopens, its
// change is kept too.
TEST(OwnLaneCopyAfterACrash, NoOpOfEitherCopyIsLostWhereverTheTakeInStops) {
  for (const bool applicationAppends : {false, true}) {
    SCOPED_TRACE(applicationAppends ? "the application appends" : "the device alone");
    expectNoOpLostWhereverTheTakeInStops(applicationAppends);
  }
}

void expectNoOpLostWhereverTheTakeInStops(bool applicationAppends) {
  bool finished = false;
  for (std::size_t crashAt = 1; !finished; ++crashAt) {
    SCOPED_TRACE("crash at write " + std::to_string(crashAt));
    ASSERT_LT(crashAt, 200u);
    vostrelle::testing::TestRelay relay;
    Device partner(1, relay.baseUrl());
    Device first(0, relay.baseUrl());
    for (int i = 0; i < 12; ++i) first.edit("r" + std::to_string(i), "v");
    first.round();
    partner.round();
    const auto all = first.peer.engine->opsSince({});
    const std::string own = first.peer.engine->lane();
    const auto relaysCopy = *first.peer.engine->laneSummaries().find(own);

    // The same device restored from a backup with 11 of its 12 ops, which then changes a record
    // the relay's copy also holds and writes a new one.
    auto disk = std::make_shared<MemoryStorage>();
    auto faulty = std::make_shared<FaultyStorage>(disk);
    {
      Device restored(0, relay.baseUrl(), {}, {0}, SealedLaneStore::load("cal-1", vaultStore(faulty)));
      restored.peer.engine->ingest(std::vector<sharing::sync::LaneEnvelope>(all.begin(), all.begin() + 11));
      restored.edit("r3", "mine");
      restored.edit("f0", "restored");
      const auto theirs = restored.client->fetchSince(own, 0);
      faulty->writes = 0;
      faulty->failAt = crashAt;
      faulty->crash = true;
      try {
        restored.peer.engine->takeLaneCopy(theirs, relaysCopy);
      } catch (const std::exception&) {
        // The process ended here; what the vault holds is all that is left of it.
      }
      finished = faulty->writes < crashAt;
    }

    if (applicationAppends) appendAsTheApplication(*vaultStore(disk), own);
    Device reopened(0, relay.baseUrl(), {}, {0}, SealedLaneStore::load("cal-1", vaultStore(disk)));
    reopened.round();
    partner.round();
    reopened.round();
    const SyncState state = reopened.peer.engine->state();
    for (int i = 0; i < 12; ++i) {
      const std::string record = "r" + std::to_string(i);
      EXPECT_EQ(titleOf(state, record), i == 3 ? "mine" : "v") << record;
    }
    EXPECT_EQ(titleOf(state, "f0"), "restored");
    if (applicationAppends) {
      EXPECT_EQ(titleOf(state, "app"), "from the app");
    }
    EXPECT_EQ(partner.peer.engine->state(), state);
    // Ours were authored again once: the relay's 12 and our 2 (and the application's).
    EXPECT_EQ(relay.laneEnvelopes(kSlot, own).size(), applicationAppends ? 15u : 14u);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vostrelle::linked
