/*
 * Exercises the watch channel through its version counter, which each send raises and each
 * receiver compares with the version it last saw. The tests observe changes from a single thread,
 * from a spawned coroutine and from a blocked OS thread.
 */
#include "common/src/runtime/watch.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/shutdown_signal.h"

namespace nimbra::common::rt {
namespace {

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

TEST(Watch, ReceiversSeeTheLatestValueAndTrackWhatTheyHaveSeen) {
  auto [tx, rx] = watch::channel<std::string>("starting");
  auto snapshot = rx.borrow();
  EXPECT_FALSE(rx.has_changed());
  tx.send("serving");
  tx.send("draining");
  EXPECT_EQ(*snapshot, "starting");  // snapshots do not change
  EXPECT_TRUE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  // Two sends took the version from 0 to 2 while rx had seen 0, so this returns without parking
  // and marks 2 seen.
  EXPECT_TRUE(rx.changed_blocking());  // one change for both sends
  EXPECT_EQ(*rx.borrow(), "draining");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

asio::awaitable<std::vector<int>> observe(watch::Receiver<int> rx, ShutdownSignal entered) {
  std::vector<int> seen;
  entered.trigger();
  for (;;) {
    const bool changed = co_await rx.changed();
    if (!changed) break;
    seen.push_back(*rx.borrow());
  }
  co_return seen;
}

TEST(Watch, ChangedWakesTasksAndEndsWhenEverySenderIsGone) {
  Runtime rt(small_runtime());
  auto [tx, rx] = watch::channel<int>(0);
  ShutdownSignal entered;
  auto h = rt.spawn(observe(rx, entered));
  // The task may not have parked yet, which is harmless: its receiver copy carries seen version 0.
  entered.wait_blocking();
  auto tx2 = tx;
  tx2.send(7);
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  // changed() compares versions before the sender count, so 7 arrives even if both senders go
  // first.
  auto seen = h.join_blocking().value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 7);
}

TEST(Watch, BlockedThreadIsWokenBySend) {
  auto [tx, rx] = watch::channel<int>(0);
  bool changed = false;
  std::thread waiter([&rx, &changed] { changed = rx.changed_blocking(); });
  tx.send(1);
  waiter.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(*rx.borrow(), 1);
}

}  // namespace
}  // namespace nimbra::common::rt
