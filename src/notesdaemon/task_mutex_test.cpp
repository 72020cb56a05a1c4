#include "notesdaemon/task_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace vostrelle::notesdaemon {
namespace {

using namespace std::chrono_literals;

TEST(TaskMutexTest, WaitersAreServedInTheOrderTheyCame) {
  TaskMutex mutex;
  mutex.lock();
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      std::lock_guard guard(orderMutex);
      order.push_back(i);
    });
    // Each waiter takes its place before the next one starts.
    ASSERT_TRUE(test::eventually([&] { return mutex.queued() == static_cast<std::uint64_t>(i) + 2; }));
  }
  // One that gives up leaves no hole in the queue.
  EXPECT_FALSE(mutex.tryLockFor(1ms));
  mutex.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.tryLockFor(1ms));
  mutex.unlock();
}

}  // namespace
}  // namespace vostrelle::notesdaemon
