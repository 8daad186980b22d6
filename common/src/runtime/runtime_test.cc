/*
 * Exercises the runtime with four workers: how values, exceptions and aborts come back through a
 * join, which threads have a current runtime, and which calls a worker refuses. The parameterised
 * abort tests park one task per kind of await on a shared bundle of channels and signals, cancel
 * it, and then use the same objects again. The last tests cover detached tasks, destruction with
 * live tasks and concurrent aborts.
 */
#include "common/src/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/notify.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/semaphore.h"
#include "common/src/runtime/shutdown_signal.h"
#include "common/src/runtime/time.h"

namespace nimbra::common::rt {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() {
  RuntimeOptions o;
  o.worker_threads = 4;
  return o;
}

// Counts destructions: proves that an aborted coroutine unwound.
struct DropCounter {
  explicit DropCounter(std::atomic<int>* n) : n_(n) {}
  DropCounter(const DropCounter&) = delete;
  ~DropCounter() { n_->fetch_add(1); }
  std::atomic<int>* n_;
};

asio::awaitable<int> answer() { co_return 42; }

// The co_return is never reached but makes this a coroutine, so the throw happens when the task
// runs and not in the call.
asio::awaitable<int> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

asio::awaitable<void> sleep_forever() { co_await sleep(24h); }

TEST(Runtime, SpawnedTaskValueComesBackThroughJoin) {
  Runtime rt(small_runtime());
  auto h = rt.spawn(answer());
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(h.is_finished());
}

// Being per thread, it reads true in the child only if the child runs on the spawner's thread
// before spawn() has returned. On another worker it is false even while the call is still going
// on.
thread_local bool t_inside_spawn_call = false;

TEST(Runtime, SpawnFromATaskNeverRunsTheNewTaskInsideTheCall) {
  // A task spawned while its spawner holds a lock that the new task takes
  // must not start inside spawn() on the spawner's thread.
  Runtime rt(small_runtime());
  const bool ran_inside = rt.block_on([&rt]() -> asio::awaitable<bool> {
    t_inside_spawn_call = true;
    auto child = rt.spawn([]() -> asio::awaitable<bool> { co_return t_inside_spawn_call; });
    t_inside_spawn_call = false;
    auto seen = co_await child.join();
    co_return seen.value();
  });
  EXPECT_FALSE(ran_inside);
}

TEST(Runtime, SpawnedLambdaKeepsItsCapturesAliveUntilTheTaskEnds) {
  Runtime rt(small_runtime());
  auto text = std::make_shared<std::string>("kept");
  Notify go;
  auto h = rt.spawn([text, &go]() -> asio::awaitable<std::string> {
    co_await go.notified();  // suspends after spawn() returned
    co_return *text + "!";
  });
  // From here the string lives only through the capture, which the task must keep although the
  // lambda passed to spawn() was a temporary.
  text.reset();
  go.notify_one();
  EXPECT_EQ(h.join_blocking().value(), "kept!");
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 3; }), 3);
}

TEST(Runtime, FailedTaskReportsItsException) {
  Runtime rt(small_runtime());
  auto r = rt.spawn(fail_with("boom")).join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), JoinError::Kind::kFailed);
  EXPECT_EQ(r.error().display_text(), "task failed: boom");
  EXPECT_THROW(rt.block_on(fail_with("again")), std::runtime_error);
}

TEST(Runtime, ResultIsTakenOnce) {
  Runtime rt(small_runtime());
  auto h = rt.spawn(answer());
  EXPECT_EQ(h.join_blocking().value(), 42);
  // The first join moved the value out, so a second one is refused rather than given an empty
  // result.
  EXPECT_THROW((void)h.join_blocking(), std::logic_error);
}

asio::awaitable<Runtime*> current_inside_blocking() {
  co_return co_await spawn_blocking([] { return Runtime::current(); });
}

asio::awaitable<Runtime*> current_in_task() { co_return Runtime::current(); }

TEST(Runtime, CurrentIsTheRuntimeOnItsThreadsOnly) {
  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime rt(small_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(rt.block_on(current_in_task()), &rt);
  EXPECT_EQ(rt.block_on(current_inside_blocking()), &rt);
  std::thread([] { EXPECT_EQ(Runtime::current(), nullptr); }).join();
  // Each block_on has put the previous null back on leaving, so the free spawn finds no runtime
  // here.
  EXPECT_THROW(spawn(answer()), std::logic_error);
}

asio::awaitable<int> blocking_sum(std::thread::id* ran_on) {
  co_return co_await spawn_blocking([ran_on] {
    *ran_on = std::this_thread::get_id();
    return 40 + 2;
  });
}

asio::awaitable<int> blocking_void_then_value() {
  int side = 0;
  // The lambda may write to side by reference because this frame stays suspended until the job is
  // done.
  co_await spawn_blocking([&side] { side = 5; });
  co_return side;
}

asio::awaitable<void> blocking_throws() {
  co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
}

TEST(Runtime, SpawnBlockingRunsOffTheCallerAndReturnsOrRethrows) {
  Runtime rt(small_runtime());
  std::thread::id ran_on;
  EXPECT_EQ(rt.block_on(blocking_sum(&ran_on)), 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(rt.block_on(blocking_void_then_value()), 5);
  try {
    rt.block_on(blocking_throws());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

asio::awaitable<std::string> blocking_calls_refused(Runtime* rt) {
  std::string out;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  try {
    (void)rx.recv_blocking();
  } catch (const std::logic_error&) {
    out += "recv;";
  }
  try {
    // The scope object in block_on throws before anything is spawned, so answer() never runs.
    rt->block_on(answer());
  } catch (const std::logic_error&) {
    out += "block_on;";
  }
  co_return out;
}

TEST(Runtime, WorkersRefuseToBlock) {
  Runtime rt(small_runtime());
  EXPECT_EQ(rt.block_on(blocking_calls_refused(&rt)), "recv;block_on;");
}

// ---- abort: every kind of await unwinds ----

// One of each awaitable thing, each in a state where awaiting it blocks.
struct Waits {
  explicit Waits(Runtime& rt)
      : Waits(mpsc::unbounded_channel<int>(), mpsc::channel<int>(1), oneshot::channel<int>(), rt) {}

  mpsc::UnboundedSender<int> tx;
  mpsc::Receiver<int> rx;
  mpsc::Sender<int> full_tx;
  mpsc::Receiver<int> full_rx;
  oneshot::Sender<int> one_tx;
  oneshot::Receiver<int> one_rx;
  Semaphore no_permits{0};
  Notify notify;
  ShutdownSignal never;
  JoinHandle<void> other;

 private:
  // The 0 fills the single slot of the bounded channel, so a later send on full_tx has to wait;
  // the abort test reads that 0 back first.
  Waits(std::pair<mpsc::UnboundedSender<int>, mpsc::Receiver<int>> u,
        std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> b,
        std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> o, Runtime& rt)
      : tx(std::move(u.first)),
        rx(std::move(u.second)),
        full_tx(std::move(b.first)),
        full_rx(std::move(b.second)),
        one_tx(std::move(o.first)),
        one_rx(std::move(o.second)),
        other(rt.spawn(sleep_forever())) {
    (void)full_tx.try_send(0);  // now full
  }
};

using Await = std::function<asio::awaitable<void>(Waits&)>;

// w and await are borrowed and must outlive the task. The guard is built before the signal fires,
// so once entered is seen, the unwinding will be counted. An abort leaves through an exception and
// so skips the failure line at the end.
asio::awaitable<void> parked_task(Waits* w, Await* await, ShutdownSignal entered, std::atomic<int>* dropped) {
  DropCounter guard(dropped);
  entered.trigger();
  co_await (*await)(*w);
  ADD_FAILURE() << "the await completed";
}

struct AbortCase {
  const char* name;
  Await await;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

// The signal fires just before the await, so the abort may arrive shortly before or after the task
// parks; either way the join must report a cancelled task, and the guard must have been destroyed
// once.
TEST_P(AbortTest, AbortUnwindsTheTaskAndLeavesNoStaleWaiter) {
  Runtime rt(small_runtime());
  Waits w(rt);
  Await await = GetParam().await;
  ShutdownSignal entered;
  std::atomic<int> dropped{0};
  auto h = rt.spawn(parked_task(&w, &await, entered, &dropped));
  entered.wait_blocking();
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().display_text();
  EXPECT_EQ(dropped.load(), 1);

  // The primitives still work for the next user: nothing was consumed by the
  // aborted waiter and no stale registration swallows a wake.
  ASSERT_TRUE(w.tx.send(7).has_value());
  EXPECT_EQ(w.rx.recv_blocking(), 7);
  w.no_permits.add_permits(1);
  EXPECT_TRUE(w.no_permits.try_acquire().has_value());
  ASSERT_TRUE(std::move(w.one_tx).send(5).has_value());
  EXPECT_EQ(w.one_rx.recv_blocking(), 5);
  // The slot still holds the 0 from the constructor. Once it is taken, try_send(1) succeeds only
  // if the aborted send of 9 has not claimed the freed slot.
  EXPECT_EQ(w.full_rx.try_recv().value(), 0);
  EXPECT_TRUE(w.full_tx.try_send(1).has_value());
  w.notify.notify_one();
  // Would block forever if the aborted waiter were still registered and had used up the
  // notification.
  EXPECT_TRUE(w.notify.wait_blocking());
  w.other.abort();
}

INSTANTIATE_TEST_SUITE_P(
    EveryAwait, AbortTest,
    ::testing::Values(
        AbortCase{"sleep", [](Waits&) -> asio::awaitable<void> { co_await sleep(24h); }},
        AbortCase{"mpsc_recv", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.rx.recv(); }},
        AbortCase{"mpsc_send_full", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.full_tx.send(9); }},
        AbortCase{"oneshot_recv", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.one_rx.recv(); }},
        AbortCase{"semaphore", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.no_permits.acquire(); }},
        AbortCase{"notify", [](Waits& w) -> asio::awaitable<void> { co_await w.notify.notified(); }},
        AbortCase{"shutdown", [](Waits& w) -> asio::awaitable<void> { co_await w.never.wait(); }},
        AbortCase{"join", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.other.join(); }},
        AbortCase{"timeout", [](Waits& w) -> asio::awaitable<void> { (void)co_await timeout(24h, w.rx.recv()); }},
        AbortCase{"interval", [](Waits&) -> asio::awaitable<void> {
                    // Two ticks, so that the task parks for 24 hours even if the first tick is due
                    // at once.
                    Interval iv(24h);
                    co_await iv.tick();
                    co_await iv.tick();
                  }}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// The abort surfaces in the await as a std::system_error. Catching it lets the coroutine go on to
// a normal return: 5 shows that the catch ran, 0 that the sleep ended.
asio::awaitable<int> swallow_abort() {
  try {
    co_await sleep(24h);
  } catch (const std::system_error&) {
    co_return 5;
  }
  co_return 0;
}

TEST(Runtime, TaskThatSwallowsTheAbortKeepsItsValue) {
  Runtime rt(small_runtime());
  auto h = rt.spawn(swallow_abort());
  h.abort();
  EXPECT_EQ(h.join_blocking().value(), 5);
  h.abort();  // finished: nothing happens
}

asio::awaitable<void> report_after(Notify* go, oneshot::Sender<int> done) {
  co_await go->notified();
  (void)std::move(done).send(1);
}

TEST(Runtime, DroppedHandleDetachesTheTask) {
  Runtime rt(small_runtime());
  Notify go;
  auto [tx, rx] = oneshot::channel<int>();
  // The task owns the sender. If dropping the handle ended the task, the sender would go with it
  // and the receive below would come back empty instead of with 1.
  rt.spawn(report_after(&go, std::move(tx)));  // handle dropped at once
  go.notify_one();
  EXPECT_EQ(rx.recv_blocking(), 1);
}

TEST(Runtime, DestructionAbortsLiveTasksAndHandlesOutliveIt) {
  std::atomic<int> dropped{0};
  auto rt = std::make_unique<Runtime>(small_runtime());
  Waits w(*rt);
  Await await = [](Waits& ws) -> asio::awaitable<void> { (void)co_await ws.rx.recv(); };
  ShutdownSignal entered;
  JoinHandle<void> kept = rt->spawn(parked_task(&w, &await, entered, &dropped));
  rt->spawn(parked_task(&w, &await, ShutdownSignal(), &dropped));  // detached
  entered.wait_blocking();
  // Returns after the live tasks have ended, so the checks below need no further waiting. w, await
  // and dropped are borrowed by those tasks and are still alive here.
  rt.reset();
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_TRUE(kept.is_finished());
  auto r = kept.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(w.other.is_finished());
  // Channels outlive the runtime and keep working between OS threads.
  ASSERT_TRUE(w.tx.send(3).has_value());
  EXPECT_EQ(w.rx.recv_blocking(), 3);
}

TEST(Runtime, AbortFromManyThreadsWhileTasksRun) {
  Runtime rt(small_runtime());
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(rt.spawn(sleep_forever()));
  std::vector<std::thread> aborters;
  for (int t = 0; t < 4; ++t) {
    // The threads only read the vector, which no longer grows. Each handle gets 4 aborts, 256
    // calls in all, and the repeats must still leave one cancelled result.
    aborters.emplace_back([&handles] {
      for (auto& h : handles) h.abort();
    });
  }
  for (auto& t : aborters) t.join();
  for (auto& h : handles) EXPECT_TRUE(h.join_blocking().error().is_cancelled());
}

}  // namespace
}  // namespace nimbra::common::rt
