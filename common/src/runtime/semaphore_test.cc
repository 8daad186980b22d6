/*
 * Exercises the semaphore from plain threads and from tasks on a four-worker runtime: permit
 * return, queue order, blocking acquires and the limit on concurrent holders. Tests that depend on
 * queue order poll waiter_count() before the next step, so they need no sleeps.
 */
#include "common/src/runtime/semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/time.h"

namespace nimbra::common::rt {
namespace {

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 4;
  return o;
}

TEST(Semaphore, PermitsReturnOnDestructionUnlessForgotten) {
  Semaphore sem(3);
  {
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    // Only one of three permits is left, and the refused request must not take it.
    EXPECT_FALSE(sem.try_acquire(2).has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
  }
  EXPECT_EQ(sem.available_permits(), 3u);
  // The forgotten permit is gone for good, so the count settles at 2 instead of 3.
  sem.try_acquire(1)->forget();
  EXPECT_EQ(sem.available_permits(), 2u);
  EXPECT_TRUE(sem.try_acquire(0).has_value());
}

asio::awaitable<std::size_t> acquire_n(Semaphore* sem, std::size_t n) {
  Permit p = co_await sem->acquire(n);
  co_return p.count();
}

TEST(Semaphore, WaitersAreServedInOrderAndAheadOfTryAcquire) {
  Runtime rt(small_runtime());
  Semaphore sem(0);
  auto big = rt.spawn(acquire_n(&sem, 2));
  while (sem.waiter_count() < 1) std::this_thread::yield();
  // Spawned only once the first task is queued, which fixes the order: need 2 at the head, need 1
  // behind it.
  auto small = rt.spawn(acquire_n(&sem, 1));
  while (sem.waiter_count() < 2) std::this_thread::yield();
  sem.add_permits(1);  // not enough for the head: nobody proceeds, nobody barges
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  // Three permits are now free: the head takes 2 and the next waiter 1. Each task's Permit is
  // destroyed as its coroutine ends, bringing the count back to 3.
  sem.add_permits(2);
  EXPECT_EQ(big.join_blocking().value(), 2u);
  EXPECT_EQ(small.join_blocking().value(), 1u);
  EXPECT_EQ(sem.available_permits(), 3u);  // both permits came back
}

TEST(Semaphore, BlockingAcquireIsWokenByARelease) {
  Semaphore sem(0);
  std::optional<Permit> got;
  std::thread waiter([&] { got = sem.acquire_blocking(1); });
  // Either thread may get there first: the permit is handed to the parked waiter or is found free
  // by a late one.
  sem.add_permits(1);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->count(), 1u);
  // Starts engaged, so an empty value at the end proves that acquire_blocking returned nullopt.
  std::optional<Permit> none = Permit();
  std::jthread stopped([&](std::stop_token st) { none = sem.acquire_blocking(1, st); });
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(none.has_value());
}

asio::awaitable<void> limited(Semaphore* sem, std::atomic<int>* inside, std::atomic<int>* peak) {
  for (int i = 0; i < 50; ++i) {
    Permit p = co_await sem->acquire();
    const int now = inside->fetch_add(1) + 1;
    int seen = peak->load();
    // Raises the peak to at least now; a failed exchange reloads seen, and the loop ends if
    // another task has stored a higher value.
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    // Suspends while holding the permit so that other tasks get a chance to overlap.
    co_await yield_now();
    inside->fetch_sub(1);
  }
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  Runtime rt(small_runtime());
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(rt.spawn(limited(&sem, &inside, &peak)));
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

}  // namespace
}  // namespace nimbra::common::rt
