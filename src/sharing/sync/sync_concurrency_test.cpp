// States read on one thread while another applies ops. A state once handed out must never
// change, and the engine's updates in place must never write a node that a state dropped on
// another thread was read through. CI runs these under ThreadSanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;

constexpr int kIds = 97;  // several leaves and index nodes, each written many times

SharedValue text(std::string v) {
  return SharedValue(SharedValue::Text{std::move(v)});
}

// Every title of the state, in map order.
std::vector<std::string> titles(const SyncState& state) {
  std::vector<std::string> out;
  state.forEach([&out](const SharedRecord& r) {
    const auto& title = r.get(SharedField::TITLE);
    out.push_back(title ? title->as<SharedValue::Text>()->value : std::string());
  });
  return out;
}

TEST(SyncConcurrency, StatesReadWhileTheEngineAppliesOps) {
  Peer a(0, epochKeys({0}));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::jthread reader([&] {
    while (!done.load()) {
      const SyncState state = a.engine->state();
      const auto first = titles(state);
      std::this_thread::yield();
      EXPECT_EQ(titles(state), first);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 3000 || reads.load() < 100; ++i) {
    a.engine->edit("r" + std::to_string(i % kIds), {{SharedField::TITLE, text("t" + std::to_string(i))}});
  }
  done = true;
  reader.join();
  EXPECT_EQ(a.engine->state().size(), static_cast<std::size_t>(kIds));
}

// The same without the engine around it: the state moved into each apply, copies taken and
// dropped by several readers.
TEST(SyncConcurrency, StatesCopiedWhileMovedStatesApply) {
  std::mutex mutex;
  SyncState current;
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        SyncState copy;
        {
          std::lock_guard<std::mutex> guard(mutex);
          copy = current;
        }
        const auto first = titles(copy);
        std::this_thread::yield();
        EXPECT_EQ(titles(copy), first);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    const SyncOp op{"r" + std::to_string(i % kIds),
                    SharedStamp{i, "a"},
                    {{SharedField::TITLE, text(std::to_string(i))}},
                    false};
    std::lock_guard<std::mutex> guard(mutex);
    current = std::move(current).apply(op);
  }
  done = true;
}

}  // namespace
}  // namespace vostrelle::sharing::sync
