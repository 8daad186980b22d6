/*
 * Checks which waiters a Notify wakes, what it stores, and how ShutdownSignal differs by staying
 * triggered. Spawning a task does not tell when it reaches its wait, so tests poll waiter_count()
 * or wait on a second signal before they go on. Waits expected to fail use a short timeout, those
 * expected to succeed at once a very long one.
 */
#include "common/src/runtime/notify.h"

#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/shutdown_signal.h"
#include "common/src/runtime/time.h"

namespace nimbra::common::rt {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

asio::awaitable<void> wait_notified(Notify* n) { co_await n->notified(); }

// Needed before notify_waiters(), which stores nothing and would miss a task that has not
// registered yet.
void wait_for_waiters(const Notify& n, std::size_t count) {
  while (n.waiter_count() < count) std::this_thread::yield();
}

// False means the time ran out before a notification came.
asio::awaitable<bool> notified_within(Notify* n, Clock::duration d) {
  auto r = co_await timeout(d, n->notified());
  co_return r.has_value();
}

TEST(Notify, NotifyWaitersWakesOnlyThoseAlreadyWaiting) {
  Runtime rt(small_runtime());
  Notify n;
  auto early = rt.spawn(wait_notified(&n));
  wait_for_waiters(n, 1);
  n.notify_waiters();
  EXPECT_TRUE(early.join_blocking().has_value());
  // Nothing was stored for a waiter that comes later.
  EXPECT_FALSE(rt.block_on(notified_within(&n, 5ms)));
}

TEST(Notify, NotifyOneStoresASinglePermit) {
  Runtime rt(small_runtime());
  Notify n;
  n.notify_one();
  // The permit is a flag, not a count, so this second call adds nothing: the first wait below
  // succeeds and the next times out.
  n.notify_one();
  EXPECT_TRUE(rt.block_on(notified_within(&n, 24h)));
  EXPECT_FALSE(rt.block_on(notified_within(&n, 5ms)));
}

TEST(Notify, NotifyOneWakesTheOldestWaiter) {
  Runtime rt(small_runtime());
  Notify n;
  auto first = rt.spawn(wait_notified(&n));
  // Waiting for the first registration before spawning the second task fixes which waiter is
  // oldest.
  wait_for_waiters(n, 1);
  auto second = rt.spawn(wait_notified(&n));
  wait_for_waiters(n, 2);
  n.notify_one();
  EXPECT_TRUE(first.join_blocking().has_value());
  EXPECT_FALSE(second.is_finished());
  n.notify_one();
  EXPECT_TRUE(second.join_blocking().has_value());
}

TEST(Notify, BlockingWaiterAndDestructionWithWaiters) {
  bool woke = false;
  {
    Notify n;
    std::thread waiter([&] { woke = n.wait_blocking(); });
    // Works whether or not the thread is already parked: it is either woken or finds the stored
    // permit.
    n.notify_one();
    waiter.join();
  }
  EXPECT_TRUE(woke);
  Runtime rt(small_runtime());
  JoinHandle<void> h;
  {
    Notify n;
    h = rt.spawn(wait_notified(&n));
    wait_for_waiters(n, 1);
  }  // the waiter fails instead of hanging
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  // The abort from ~Notify reaches the task as an exception, so the join reports a failure and not
  // a cancellation.
  EXPECT_FALSE(r.error().is_cancelled());
}

asio::awaitable<void> wait_shutdown(ShutdownSignal s, ShutdownSignal entered) {
  entered.trigger();
  co_await s.wait();
}

TEST(ShutdownSignal, LatchedForCurrentAndLaterWaiters) {
  Runtime rt(small_runtime());
  ShutdownSignal s;
  ShutdownSignal entered;
  auto before = rt.spawn(wait_shutdown(s, entered));
  entered.wait_blocking();
  EXPECT_FALSE(s.is_triggered());
  EXPECT_FALSE(s.wait_blocking_for(1ms));
  // Copies share one state, so triggering the copy releases the task waiting on s.
  ShutdownSignal copy = s;
  copy.trigger();
  EXPECT_TRUE(before.join_blocking().has_value());
  // Unlike notify_waiters, a waiter that comes after the trigger is not missed.
  EXPECT_TRUE(rt.spawn(wait_shutdown(s, ShutdownSignal())).join_blocking().has_value());
  s.wait_blocking();
  EXPECT_TRUE(s.is_triggered());
  s.trigger();  // idempotent
}

}  // namespace
}  // namespace nimbra::common::rt
