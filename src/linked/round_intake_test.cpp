// What a mailbox round takes in from partners reaches the vault as one group: the entries
// written unsynced, one sync, then the index that counts them, and only then the cursor that
// tells the relay they are held. A crash at any write of the group must leave the vault holding
// everything the relay was told, and a reopened device must come back level with its partner.
#include <gtest/gtest.h>

#include <algorithm>

#include "sharing/relay/mailbox_test_support.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::linked {
namespace {

using sharing::relay::testing::Device;
using sharing::storage::sealed::SealedLaneStore;
using sharing::storage::testing::FaultyStorage;
using sharing::storage::testing::MemoryStorage;
using sharing::storage::testing::vaultStore;

constexpr int kOps = 40;

// The count the receiver's last cursor on the relay gives the lane, 0 without one.
std::int32_t acknowledged(Device& asker, const std::string& device, const std::string& lane) {
  const auto cursors = asker.client->cursors();
  const auto* cursor = cursors.find(device);
  if (cursor == nullptr) return 0;
  const auto* summary = cursor->find(lane);
  return summary ? summary->count : 0;
}

TEST(RoundIntake, IsSyncedOnceAndCountedByOneIndexWriteAfterTheEntries) {
  vostrelle::testing::TestRelay relay;
  Device partner(1, relay.baseUrl());
  for (int i = 0; i < kOps; ++i) partner.edit("r" + std::to_string(i), "v");
  partner.round();

  auto faulty = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  const auto store = vaultStore(faulty);
  Device receiver(0, relay.baseUrl(), {}, {0}, SealedLaneStore::load("cal-1", store));
  faulty->written.clear();
  EXPECT_EQ(receiver.round().pulled, kOps);

  const std::string index = store->keyFor(std::string(SealedLaneStore::kIndexRecord));
  const auto& written = faulty->written;
  EXPECT_EQ(std::count(written.begin(), written.end(), "(sync)"), 1);
  EXPECT_EQ(std::count(written.begin(), written.end(), index), 1);
  const auto sync = std::find(written.begin(), written.end(), "(sync)");
  const auto counted = std::find(written.begin(), written.end(), index);
  EXPECT_LT(sync, counted);
  const std::string lane = partner.peer.engine->lane();
  for (int seq = 0; seq < kOps; ++seq) {
    const auto entry =
        std::find(written.begin(), written.end(), store->keyFor(SealedLaneStore::entryName(lane, seq)));
    EXPECT_LT(entry, sync) << seq;
  }
  EXPECT_EQ(receiver.peer.engine->state(), partner.peer.engine->state());
  EXPECT_EQ(acknowledged(partner, receiver.peer.id, lane), kOps);
}

TEST(RoundIntake, ACrashAtAnyWriteOfTheGroupLosesNothingTheRelayWasTold) {
  bool finished = false;
  for (std::size_t crashAt = 1; !finished; ++crashAt) {
    SCOPED_TRACE("crash at write " + std::to_string(crashAt));
    ASSERT_LT(crashAt, 200u);
    vostrelle::testing::TestRelay relay;
    Device partner(1, relay.baseUrl());
    for (int i = 0; i < kOps; ++i) partner.edit("r" + std::to_string(i), "v" + std::to_string(i));
    partner.round();
    const std::string lane = partner.peer.engine->lane();

    auto disk = std::make_shared<MemoryStorage>();
    auto faulty = std::make_shared<FaultyStorage>(disk);
    std::string receiverId;
    {
      Device receiver(0, relay.baseUrl(), {}, {0}, SealedLaneStore::load("cal-1", vaultStore(faulty)));
      receiverId = receiver.peer.id;
      faulty->writes = 0;
      faulty->failAt = crashAt;
      faulty->crash = true;
      try {
        receiver.round();
      } catch (const std::exception&) {
        // The process ended here; what the vault holds is all that is left of it.
      }
      finished = faulty->writes < crashAt;
    }

    // Whatever the relay was told is held is in the vault.
    const std::int32_t told = acknowledged(partner, receiverId, lane);
    const auto lanes = SealedLaneStore::load("cal-1", vaultStore(disk));
    EXPECT_GE(lanes->nextSeq(lane), told);
    Device reopened(0, relay.baseUrl(), {}, {0}, lanes);
    reopened.round();
    EXPECT_EQ(reopened.peer.engine->state(), partner.peer.engine->state());
    EXPECT_EQ(acknowledged(partner, receiverId, lane), kOps);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vostrelle::linked
