/*
 * Builds sleeps, periodic ticks and deadlines for coroutines on asio steady timers. The timeouts
 * go through run_until, which spawns the operation as a child and waits on a timer that the
 * child's completion handler cancels. Both sides share a RaceState, and the timer serves first as
 * the deadline and then, if the child must be cancelled, as the means to wait for its end. The
 * child has always ended by the time a result is returned.
 */
#include "common/src/runtime/time.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nimbra::common::rt {
namespace {

Clock::time_point add_saturating(Clock::time_point t, Clock::duration d) {
  // Compares before adding, because t + d could overflow. This needs a d of zero or more; Interval
  // passes only periods its constructor has checked.
  if (t >= Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Shared by run_until and the child's completion handler; both run on the
// caller's strand.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal child_cancel;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<void> sleep(Clock::duration duration) {
  return sleep_until(detail::deadline_after(duration));
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  // Posting queues the continuation instead of resuming inline, which gives work that is already
  // ready a turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("Interval period must be positive");
}

asio::awaitable<Clock::time_point> Interval::tick() {
  const Clock::time_point scheduled = next_;
  if (Clock::now() < scheduled) co_await sleep_until(scheduled);
  const Clock::time_point now = Clock::now();
  next_ = add_saturating(scheduled, period_);
  // With period 10 and a tick scheduled at 100, completing at 104 keeps the next at 110;
  // completing at 125 finds 110 already past and moves it to 135.
  if (next_ <= now) next_ = add_saturating(now, period_);
  co_return scheduled;
}

// Called before the first tick, this also replaces the immediate one.
void Interval::reset() { next_ = add_saturating(Clock::now(), period_); }

asio::awaitable<std::expected<void, Elapsed>> timeout_at(Clock::time_point deadline, asio::awaitable<void> op) {
  const bool finished = co_await detail::run_until(deadline, std::move(op));
  if (!finished) co_return std::unexpected(Elapsed{});
  co_return std::expected<void, Elapsed>();
}

namespace detail {

asio::awaitable<bool> run_until(Clock::time_point deadline, asio::awaitable<void> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  if (outer.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted, "timeout");
  }

  auto st = std::make_shared<RaceState>(ex);
  st->timer.expires_at(deadline);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(st->child_cancel.slot(), [st](std::exception_ptr e) {
                   // Set before the timer is cancelled, so the resumed waiter finds the outcome in
                   // place.
                   st->done = true;
                   st->error = std::move(e);
                   st->timer.cancel();
                 }));

  // Completes at the deadline, when the child ends (it cancels the timer), or
  // when the caller is cancelled.
  std::error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  bool child_cancelled = false;
  // The flag decides, not ec: a finished child and a cancelled caller both end the wait early.
  if (!st->done) {
    child_cancelled = true;
    st->child_cancel.emit(asio::cancellation_type::terminal);
    // Wait for the child to unwind even when the caller is being cancelled:
    // it may refer to the caller's locals.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    // With throwing left on, a cancelled caller would leave at the next await while the child
    // still runs.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Loops because a further cancellation of the caller can also end this wait; only done proves
    // that the child has ended.
    while (!st->done) {
      st->timer.expires_at(Clock::time_point::max());
      std::error_code ignored;
      co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  }

  // Checked before the child's outcome, so the caller's own cancellation is never reported as an
  // elapsed deadline.
  if (outer.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted, "timeout");
  }
  if (st->error) {
    // An abort counts as a timeout only if it was requested above; one that op raised by itself
    // before the deadline is rethrown.
    if (child_cancelled && is_operation_aborted(st->error)) co_return false;
    std::rethrow_exception(st->error);
  }
  co_return true;
}

}  // namespace detail
}  // namespace nimbra::common::rt
