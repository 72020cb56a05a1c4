#include "kiv/envelope/freshness_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::kiv::envelope {
namespace {

TEST(FreshnessStoreTest, AdmitsOnlyPositionsBeyondTheWatermark) {
  InMemoryFreshnessStore store{ProtocolLock()};
  int delivered = 0;
  const auto deliver = [&] { ++delivered; };
  EXPECT_TRUE(store.wouldAccept("cal", "lane", 0, 0));
  EXPECT_TRUE(store.deliverIfFresh("cal", "lane", 0, 0, deliver));
  EXPECT_FALSE(store.deliverIfFresh("cal", "lane", 0, 0, deliver));
  EXPECT_TRUE(store.deliverIfFresh("cal", "lane", 1, 0, deliver));
  EXPECT_TRUE(store.deliverIfFresh("cal", "lane", 0, 1, deliver));   // a higher epoch restarts the count
  EXPECT_FALSE(store.deliverIfFresh("cal", "lane", 5, 0, deliver));  // an older epoch never returns
  EXPECT_EQ(delivered, 3);
}

TEST(FreshnessStoreTest, StreamsAreKeyedByBothTexts) {
  InMemoryFreshnessStore store{ProtocolLock()};
  const auto nothing = [] {};
  EXPECT_TRUE(store.deliverIfFresh("cal", "a", 0, 0, nothing));
  EXPECT_TRUE(store.deliverIfFresh("cal", "b", 0, 0, nothing));
  EXPECT_TRUE(store.deliverIfFresh("a", "bc", 0, 0, nothing));
  EXPECT_TRUE(store.deliverIfFresh("ab", "c", 0, 0, nothing));
  EXPECT_TRUE(store.deliverIfFresh("bc", "a", 0, 0, nothing));
}

TEST(FreshnessStoreTest, WouldAcceptChangesNothing) {
  InMemoryFreshnessStore store{ProtocolLock()};
  EXPECT_TRUE(store.wouldAccept("c", "l", 3, 2));
  EXPECT_TRUE(store.wouldAccept("c", "l", 3, 2));
  EXPECT_TRUE(store.deliverIfFresh("c", "l", 3, 2, [] {}));
}

TEST(FreshnessStoreTest, RefusesNegativePositionsBeforeDelivering) {
  InMemoryFreshnessStore store{ProtocolLock()};
  bool called = false;
  EXPECT_EQ(test::errorMessageOf<ArgumentError>(
                [&] { store.deliverIfFresh("c", "l", -1, -1, [&] { called = true; }); }),
            "Sequence numbers count up from zero, was -1");
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { store.wouldAccept("c", "l", 0, -2); }),
            "Epochs count up from zero, was -2");
  EXPECT_FALSE(called);
}

TEST(FreshnessStoreTest, AFailedDeliveryLeavesThePositionAdmissible) {
  ProtocolLock lock;
  InMemoryFreshnessStore store{lock};
  EXPECT_THROW(store.deliverIfFresh("c", "l", 0, 0, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  int calls = 0;
  EXPECT_TRUE(store.deliverIfFresh("c", "l", 0, 0, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  // The lock was released by the failed delivery: another thread can take it.
  std::thread other([&] { EXPECT_TRUE(lock.withLock([] { return true; })); });
  other.join();
}

TEST(FreshnessStoreTest, ANestedDeliveryOfALaterPositionWins) {
  InMemoryFreshnessStore store{ProtocolLock()};
  const bool outer = store.deliverIfFresh("c", "l", 1, 0, [&] {
    EXPECT_TRUE(store.wouldAccept("c", "l", 2, 0));
    EXPECT_TRUE(store.deliverIfFresh("c", "l", 2, 0, [] {}));
  });
  EXPECT_FALSE(outer);
  EXPECT_FALSE(store.wouldAccept("c", "l", 2, 0));
  EXPECT_TRUE(store.wouldAccept("c", "l", 3, 0));
}

TEST(FreshnessStoreTest, EachPositionIsDeliveredOnceAcrossThreads) {
  InMemoryFreshnessStore store{ProtocolLock()};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int seq = 0; seq < 200; ++seq) store.deliverIfFresh("c", "l", seq, 0, [&] { ++delivered; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(delivered.load(), 200);
  EXPECT_FALSE(store.wouldAccept("c", "l", 199, 0));
}

}  // namespace
}  // namespace vostrelle::kiv::envelope
