/*
 * Checks what each end of a single-value channel sees when the other end sends, is dropped or
 * closes. Receivers wait in three ways here: as a coroutine on a runtime, as a blocked OS thread,
 * and with a time limit. The coroutine tests first wait for a signal from the task, so that the
 * sender acts on a task that has started. A refused send must give the value back, which matters
 * for types that can only be moved.
 */
#include "common/src/runtime/oneshot.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/shutdown_signal.h"

namespace nimbra::common::rt {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// rx is borrowed, so the test must keep it alive until the task is joined. The signal fires just
// before the await, so the sender may still act first; the result must be the same.
asio::awaitable<std::optional<std::string>> await_reply(oneshot::Receiver<std::string>* rx, ShutdownSignal entered) {
  entered.trigger();
  co_return co_await rx->recv();
}

TEST(Oneshot, ValueSentFromAnOsThreadWakesTheWaitingTask) {
  Runtime rt(small_runtime());
  auto [tx, rx] = oneshot::channel<std::string>();
  ShutdownSignal entered;
  auto h = rt.spawn(await_reply(&rx, entered));
  entered.wait_blocking();
  std::thread([tx = std::move(tx)]() mutable { ASSERT_TRUE(std::move(tx).send("done").has_value()); }).join();
  EXPECT_EQ(h.join_blocking().value(), "done");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);  // taken: nothing more comes
}

TEST(Oneshot, SenderDroppedWithoutSendingClosesAWaitingTask) {
  Runtime rt(small_runtime());
  auto [tx, rx] = oneshot::channel<std::string>();
  ShutdownSignal entered;
  auto h = rt.spawn(await_reply(&rx, entered));
  entered.wait_blocking();
  { auto gone = std::move(tx); }
  EXPECT_EQ(h.join_blocking().value(), std::nullopt);
}

TEST(Oneshot, SenderDroppedWithoutSendingClosesABlockedThread) {
  auto [tx, rx] = oneshot::channel<int>();
  // Starts with a value, so the final check proves that the thread stored an empty result.
  std::optional<int> got = 1;
  std::thread waiter([&rx, &got] { got = rx.recv_blocking(); });
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Oneshot, SendFailsWithTheValueWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = std::move(tx).send(std::make_unique<int>(3));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().value, nullptr);
  EXPECT_EQ(*r.error().value, 3);
}

TEST(Oneshot, CloseRefusesLaterSendsButKeepsAnEarlierValue) {
  auto [tx, rx] = oneshot::channel<int>();
  rx.close();
  EXPECT_FALSE(std::move(tx).send(1).has_value());
  auto [tx2, rx2] = oneshot::channel<int>();
  ASSERT_TRUE(std::move(tx2).send(2).has_value());
  rx2.close();
  EXPECT_EQ(rx2.recv_blocking(), 2);
}

TEST(Oneshot, TimedBlockingReceive) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.recv_blocking_for(1ms).error(), TryRecvError::kEmpty);
  ASSERT_TRUE(std::move(tx).send(4).has_value());
  EXPECT_EQ(rx.recv_blocking_for(24h).value(), 4);
}

}  // namespace
}  // namespace nimbra::common::rt
