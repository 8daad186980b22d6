/*
 * Runs the bounded and unbounded channels between tasks on a Runtime and plain OS threads,
 * checking closing, order, capacity and wake-ups. Tasks get the Receiver by pointer, so a test
 * joins them before it goes out of scope; Senders travel by value, and each copy keeps the channel
 * open. A drain ends only once the last sender is gone or the receiver was closed, which is why
 * tests first move their own sender into a short-lived local or call close().
 */
#include "common/src/runtime/mpsc.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/runtime.h"
#include "common/src/runtime/shutdown_signal.h"

namespace nimbra::common::rt {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 4;
  return o;
}

// Stops at the first nullopt, which recv() gives only when the queue is empty and the channel
// closed, so items queued before closing are still collected, in order.
asio::awaitable<std::vector<int>> drain_async(mpsc::Receiver<int>* rx) {
  std::vector<int> out;
  while (auto v = co_await rx->recv()) out.push_back(*v);
  co_return out;
}

// Must run on an OS thread, here the test thread, because recv_blocking() throws on a runtime
// worker.
std::vector<int> drain_blocking(mpsc::Receiver<int>* rx) {
  std::vector<int> out;
  while (auto v = rx->recv_blocking()) out.push_back(*v);
  return out;
}

// The same closing rules hold for both receive styles.
enum class Mode { kAsync, kBlocking };

class ClosingTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The async style runs the coroutine on the fixture's runtime and blocks until it finishes, so
  // both styles return a plain vector to compare.
  std::vector<int> drain(mpsc::Receiver<int>& rx) {
    return GetParam() == Mode::kAsync ? rt_.block_on(drain_async(&rx)) : drain_blocking(&rx);
  }
  Runtime rt_{small_runtime()};
};

TEST_P(ClosingTest, ClosesOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = mpsc::channel<int>(8);
  {
    mpsc::Sender<int> tx2 = tx;  // a clone keeps the channel open
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx2.try_send(2).has_value());
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 1);
  }
  // The sender count went from 1 to 2 with the clone, to 1 when the moved-out tx died and to 0 at
  // the end of the block. Item 2 was still queued then, so it must arrive before the drain sees
  // closed.
  EXPECT_EQ(drain(rx), std::vector<int>{2});
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST_P(ClosingTest, CloseFailsLaterSendsButKeepsQueuedItems) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  rx.close();
  auto failed = tx.send(2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().value, 2);
  EXPECT_TRUE(tx.is_closed());
  // tx is still alive here, so it is close() and not the sender count that ends the drain.
  EXPECT_EQ(drain(rx), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(BothReceiveStyles, ClosingTest, ::testing::Values(Mode::kAsync, Mode::kBlocking),
                         [](const auto& info) { return info.param == Mode::kAsync ? "Async" : "Blocking"; });

TEST(Mpsc, SendsAfterTheReceiverIsGoneHandTheItemBack) {
  auto [tx, rx] = mpsc::channel<std::string>(1);
  auto [utx, urx] = mpsc::unbounded_channel<std::string>();
  { auto gone = std::move(rx); }
  { auto gone = std::move(urx); }
  // The queue is empty and has room for one, so this failure can only come from the closed check,
  // which runs before the room check.
  auto t = tx.try_send("a");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is_closed());
  EXPECT_EQ(t.error().value, "a");
  auto u = utx.send("b");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().value, "b");
  auto b = tx.send_blocking("c");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().value, "c");
}

TEST(Mpsc, DroppingTheReceiverDropsQueuedItemsAtOnce) {
  // A queued command's reply sender must be dropped with the receiver, or its
  // requester would wait forever.
  auto [tx, rx] = mpsc::unbounded_channel<oneshot::Sender<int>>();
  auto [reply_tx, reply_rx] = oneshot::channel<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  { auto gone = std::move(rx); }
  // tx still exists, so the queued command is destroyed by the receiver's release alone. That runs
  // the reply sender's destructor, which marks the oneshot done and turns kEmpty into kClosed.
  EXPECT_EQ(reply_rx.try_recv().error(), TryRecvError::kClosed);
}

TEST(Mpsc, BoundedTrySendReportsFullWithTheItem) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("1").has_value());
  ASSERT_TRUE(tx.try_send("2").has_value());
  auto full = tx.try_send("3");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "3");
  EXPECT_EQ(rx.try_recv().value(), "1");
  EXPECT_TRUE(tx.try_send("3").has_value());
  EXPECT_EQ(rx.len(), 2u);
  // Zero is the core's own mark for an unbounded queue, so the bounded factory has to refuse it.
  EXPECT_THROW(mpsc::channel<int>(0), std::invalid_argument);
}

// Sends the half-open range [from, to). The coroutine owns its sender clone, so the channel loses
// that sender when the task ends.
asio::awaitable<void> send_all(mpsc::Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto r = co_await tx.send(i);
    if (!r) co_return;
  }
}

TEST(Mpsc, AsyncSendWaitsForRoomAndKeepsOrder) {
  Runtime rt(small_runtime());
  // With one slot, the task cannot queue the next number until the previous one has been received.
  auto [tx, rx] = mpsc::channel<int>(1);
  auto h = rt.spawn(send_all(tx, 0, 50));
  { auto gone = std::move(tx); }
  std::vector<int> got = drain_blocking(&rx);  // ends when the task's sender is gone
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(h.join_blocking().has_value());
}

asio::awaitable<bool> send_one(mpsc::Sender<int> tx, int v, ShutdownSignal entered) {
  entered.trigger();
  auto r = co_await tx.send(v);
  co_return r.has_value();
}

TEST(Mpsc, WaitingSenderFailsWhenTheReceiverGoes) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  ShutdownSignal entered;
  auto h = rt.spawn(send_one(tx, 1, entered));
  // This shows only that the task has started, not that it is parked in send(). Both orders give
  // false: a parked sender is woken by the drop, and a late one sees closed before it looks for
  // room.
  entered.wait_blocking();
  { auto gone = std::move(rx); }
  EXPECT_EQ(h.join_blocking().value(), false);
}

asio::awaitable<int> recv_one(mpsc::Receiver<int>* rx) {
  auto v = co_await rx->recv();
  co_return v.value_or(-1);
}

TEST(Mpsc, TaskReceiverIsWokenByAnOsThreadSender) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto h = rt.spawn(recv_one(&rx));
  // The init-capture gives the thread its own Sender, since one object must not be shared between
  // threads.
  std::thread producer([tx = tx] { (void)tx.send(5); });
  EXPECT_EQ(h.join_blocking().value(), 5);
  producer.join();
}

TEST(Mpsc, OsThreadReceiverIsWokenByATaskSender) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(4);
  std::optional<int> got;
  std::thread consumer([&rx, &got] { got = rx.recv_blocking(); });
  rt.spawn(send_all(tx, 9, 10));
  consumer.join();
  EXPECT_EQ(got, 9);
}

TEST(Mpsc, BlockingReceiveEndsOnStopRequestOrTimeout) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // Starts non-empty so that nullopt below proves the consumer thread wrote its result.
  std::optional<int> got = 1;
  std::jthread consumer([&rx, &got](std::stop_token st) { got = rx.recv_blocking(st); });
  consumer.request_stop();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  // tx is alive and nothing is queued, so the timeout reports kEmpty rather than kClosed.
  EXPECT_EQ(rx.recv_blocking_for(1ms).error(), TryRecvError::kEmpty);
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_EQ(rx.recv_blocking_for(24h).value(), 2);
}

TEST(Mpsc, ManyProducersOfBothKindsDeliverEveryItemOnce) {
  Runtime rt(small_runtime());
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = mpsc::channel<int>(16);
  std::vector<JoinHandle<void>> tasks;
  // Producer p sends p * 2000 up to (p + 1) * 2000 - 1, so producer 3 covers 6000 to 7999 and no
  // two ranges overlap.
  for (int p = 0; p < 4; ++p) tasks.push_back(rt.spawn(send_all(tx, p * kPerProducer, (p + 1) * kPerProducer)));
  std::vector<std::thread> threads;
  for (int p = 4; p < 8; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = p * kPerProducer; i < (p + 1) * kPerProducer; ++i) ASSERT_TRUE(tx.send_blocking(i).has_value());
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> got = rt.block_on(drain_async(&rx));
  for (auto& t : threads) t.join();
  // Eight producers make 16000 items. The vector's size shows a lost item, and the set's size
  // shows a duplicate that would hide one.
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), 8u * kPerProducer);
  EXPECT_EQ(unique.size(), 8u * kPerProducer);
}

}  // namespace
}  // namespace nimbra::common::rt
