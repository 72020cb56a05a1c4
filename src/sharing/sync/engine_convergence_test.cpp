// Devices exchanging envelopes through in-memory lanes, as the mailbox round will carry them:
// whatever the split and order of the batches, every device ends with the same state, lanes
// and chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;

void randomEdits(Peer& peer, std::mt19937& rng, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "r" + std::to_string(rng() % 6);
    if (rng() % 6 == 0) {
      peer.engine->remove(id);
      continue;
    }
    FieldChanges changes;
    changes.put(SharedField::TITLE, SharedValue(SharedValue::Text{peer.id + "-" + std::to_string(i)}));
    if (rng() % 2) changes.put(SharedField::SLUG, std::nullopt);
    peer.engine->edit(id, changes);
  }
}

// One pull: what `from` holds beyond `to`'s marks, in chunks of random size and order.
void pull(Peer& to, Peer& from, std::mt19937& rng) {
  auto envelopes = from.engine->opsSince(to.engine->highWaterMarks());
  std::shuffle(envelopes.begin(), envelopes.end(), rng);
  while (!envelopes.empty()) {
    const std::size_t n = std::min<std::size_t>(envelopes.size(), 1 + rng() % 5);
    to.engine->ingest(
        std::vector<LaneEnvelope>(envelopes.end() - static_cast<std::ptrdiff_t>(n), envelopes.end()));
    envelopes.erase(envelopes.end() - static_cast<std::ptrdiff_t>(n), envelopes.end());
  }
}

// Pulls until nothing changes any more.
void settle(Peer& to, Peer& from, std::mt19937& rng) {
  for (int round = 0; round < 100; ++round) {
    const auto before = to.engine->highWaterMarks().entries();
    pull(to, from, rng);
    if (to.engine->highWaterMarks().entries() == before) return;
  }
  FAIL() << "did not settle";
}

TEST(EngineConvergence, TwoDevicesConvergeThroughTheirLanes) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    Peer a(0, epochKeys({0}));
    Peer b(1, epochKeys({0}));
    for (int round = 0; round < 3; ++round) {
      randomEdits(a, rng, 15);
      randomEdits(b, rng, 15);
      settle(a, b, rng);
      settle(b, a, rng);
    }
    EXPECT_EQ(a.engine->state(), b.engine->state()) << "seed " << seed;
    EXPECT_EQ(a.engine->laneSummaries(), b.engine->laneSummaries()) << "seed " << seed;
    EXPECT_EQ(a.engine->laneSummaries().size(), 2u);
    // Chains built envelope by envelope equal chains rebuilt from the store.
    const auto incremental = b.engine->laneSummaries();
    const SyncState state = b.engine->state();
    b.engine->rehydrate();
    EXPECT_EQ(b.engine->laneSummaries(), incremental) << "seed " << seed;
    EXPECT_EQ(b.engine->state(), state) << "seed " << seed;
  }
}

TEST(EngineConvergence, SplitOrReorderedBatchesConverge) {
  std::mt19937 rng(42);
  Peer a(0, epochKeys({0}));
  Peer b(1, epochKeys({0}));
  randomEdits(a, rng, 40);
  randomEdits(b, rng, 40);
  settle(b, a, rng);  // b now holds both lanes

  CapturedLog quiet;  // the gaps of out-of-order chunks are warned about
  Peer whole(2, epochKeys({0}));
  whole.engine->ingest(b.engine->opsSince({}));
  for (unsigned seed = 0; seed < 5; ++seed) {
    std::mt19937 order(seed);
    Peer chunked(2, epochKeys({0}));
    settle(chunked, b, order);
    EXPECT_EQ(chunked.engine->state(), whole.engine->state()) << "seed " << seed;
    EXPECT_EQ(chunked.engine->laneSummaries(), whole.engine->laneSummaries()) << "seed " << seed;
  }
  EXPECT_EQ(whole.engine->state(), b.engine->state());
}

TEST(EngineConvergence, ReadersNeverSeeAPartialState) {
  Peer a(0, epochKeys({0}));
  Peer b(1, epochKeys({0}));
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) {
      a.engine->edit("r" + std::to_string(i % 10),
                     {{SharedField::TITLE, SharedValue(SharedValue::Text{"t"})}});
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto marks = a.engine->highWaterMarks();
    const SyncState s = a.engine->state();
    const std::int32_t* mark = marks.find(a.engine->lane());
    // Marks read first: the state read after them holds at least every op they count.
    EXPECT_LE(mark == nullptr ? 0 : *mark, s.greatestCounter().value_or(0));
    b.engine->ingest(a.engine->opsSince(b.engine->highWaterMarks()));
  }
  writer.join();
  b.engine->ingest(a.engine->opsSince(b.engine->highWaterMarks()));
  EXPECT_EQ(a.engine->state(), b.engine->state());
}

}  // namespace
}  // namespace vostrelle::sharing::sync
