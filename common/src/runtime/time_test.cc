#include "common/src/runtime/time.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/runtime.h"

namespace nimbra::common::rt {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

asio::awaitable<bool> long_interval_ticks_at_once() {
  Interval iv(24h);
  const Clock::time_point first = co_await iv.tick();
  co_return first <= Clock::now();
}

TEST(Interval, FirstTickCompletesAtOnce) {
  Runtime rt(small_runtime());
  // Would hang for a day if the first tick waited a period.
  EXPECT_TRUE(rt.block_on(long_interval_ticks_at_once()));
  EXPECT_THROW(Interval(0s), std::invalid_argument);
}

asio::awaitable<Clock::duration> two_ticks(Clock::duration period) {
  Interval iv(period);
  const Clock::time_point a = co_await iv.tick();
  const Clock::time_point b = co_await iv.tick();
  co_return b - a;
}

TEST(Interval, LaterTicksAreOnePeriodApart) {
  Runtime rt(small_runtime());
  // A period long enough that a loaded host (a sanitizer build beside other
  // builds) does not start the task a whole period late, which would move the
  // second tick.
  EXPECT_EQ(rt.block_on(two_ticks(200ms)), 200ms);
}

asio::awaitable<std::expected<int, Elapsed>> recv_within(mpsc::Receiver<int>* rx, Clock::duration d) {
  auto r = co_await timeout(d, rx->recv());
  if (!r) co_return std::unexpected(r.error());
  co_return r->value_or(-1);
}

TEST(Timeout, ElapsesOnAPendingReceiveWithoutEatingLaterItems) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  EXPECT_FALSE(rt.block_on(recv_within(&rx, 5ms)).has_value());
  ASSERT_TRUE(tx.send(11).has_value());
  EXPECT_EQ(rx.recv_blocking(), 11);
}

TEST(Timeout, ReturnsTheValueWhenTheOperationIsFirst) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(tx.send(4).has_value());
  auto r = rt.block_on(recv_within(&rx, 24h));  // would hang if the timer won
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 4);
}

asio::awaitable<int> throws_soon() {
  co_await yield_now();
  throw std::runtime_error("inner");
}

asio::awaitable<void> timeout_of_throwing() { (void)co_await timeout(24h, throws_soon()); }

TEST(Timeout, PropagatesTheOperationsException) {
  Runtime rt(small_runtime());
  EXPECT_THROW(rt.block_on(timeout_of_throwing()), std::runtime_error);
}

asio::awaitable<bool> send_within(mpsc::Sender<int>* tx, int v, Clock::duration d) {
  auto r = co_await timeout(d, tx->send(v));
  co_return r.has_value();
}

TEST(Timeout, BoundsASendOnAFullChannel) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_FALSE(rt.block_on(send_within(&tx, 2, 5ms)));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);  // the timed-out item was dropped
  EXPECT_TRUE(rt.block_on(send_within(&tx, 3, 24h)));      // room now: completes at once
  EXPECT_EQ(rx.try_recv().value(), 3);
}

asio::awaitable<void> sleep_forever() { co_await sleep(24h); }

asio::awaitable<bool> join_within(JoinHandle<void>* h, Clock::duration d) {
  auto r = co_await timeout(d, h->join());
  co_return r.has_value();
}

TEST(Timeout, AnElapsedJoinLeavesTheHandleUsable) {
  Runtime rt(small_runtime());
  auto h = rt.spawn(sleep_forever());
  EXPECT_FALSE(rt.block_on(join_within(&h, 5ms)));
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

asio::awaitable<int> nested_timeouts(mpsc::Receiver<int>* rx) {
  // The inner deadline is later than the outer one: the outer must cancel
  // the inner timeout, which cancels the receive.
  auto outer = co_await timeout(5ms, timeout(24h, rx->recv()));
  co_return outer.has_value() ? 1 : 0;
}

TEST(Timeout, NestedTimeoutsCancelInward) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  EXPECT_EQ(rt.block_on(nested_timeouts(&rx)), 0);
  ASSERT_TRUE(tx.send(8).has_value());
  EXPECT_EQ(rx.recv_blocking(), 8);
}

}  // namespace
}  // namespace nimbra::common::rt
