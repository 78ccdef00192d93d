// The FIFO-fair mutex behind EndpointManagerState.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/endpoint_manager.h"
#include "support/fair_mutex.h"

namespace quorvane {
namespace {

// Waits until `n` callers queue behind the holder (arrivals happen one at a time).
void wait_for_waiters(support::FairMutex& m, std::uint64_t n) {
  while (m.waiting() < n) std::this_thread::yield();
}

// Twelve threads each queue for the lock while the main thread holds it. Each starts only after
// the one before has queued, so their arrival order is 0 to 11. Releasing the holder must then
// hand the lock over in exactly that order.
TEST(FairMutexTest, WaitersOnTheEndpointStateGetTheLockInArrivalOrder) {
  service::ServiceSettings offline;
  offline.web_host = "svc.test";
  service::EndpointManagerState state(
      service::EndpointManager("/nonexistent/endpoint_cache.json", offline));
  constexpr int kWaiters = 12;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  {
    auto holder = state.lock();
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        auto manager = state.lock();
        std::lock_guard g(order_mutex);
        order.push_back(i);
      });
      // Waiting for i+1 waiters ensures thread i has queued before thread i+1 starts. Without it,
      // arrival order would be up to the scheduler and the expected order could not be fixed.
      wait_for_waiters(state.mutex(), static_cast<std::uint64_t>(i) + 1);
    }
  }
  for (auto& t : threads) t.join();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // Once every thread has run, no waiter is left counted.
  EXPECT_EQ(state.mutex().waiting(), 0u);
}

// Eight threads each take the lock 2000 times. most records the largest number inside at once, so
// 1 shows exclusion, and total 16000 shows no increment was lost.
TEST(FairMutexTest, ExcludesConcurrentHolders) {
  support::FairMutex m;
  int inside = 0;
  int most = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard g(m);
        most = std::max(most, ++inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 8 * 2000);
}

}  // namespace
}  // namespace quorvane
