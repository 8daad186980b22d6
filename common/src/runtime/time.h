// Timers for tasks: sleep, Interval, timeout. All use the steady clock and
// must be awaited inside a task (they run on the awaiting task's executor).
//
//  - sleep(d) / sleep_until(t): complete once the time has come; a duration
//    of zero or less still yields once. Cancellable (JoinHandle::abort).
//  - yield_now(): lets other ready work run before continuing.
//  - Interval(period): tick() completes at once the first time, then every
//    `period` after the previous scheduled tick. A tick missed by more than a
//    period is not caught up in a burst: the next one is scheduled one period
//    after the late tick completed. Used by one task at a time.
//  - timeout(d, op) / timeout_at(t, op): runs `op` (any awaitable, e.g.
//    rx.recv(), tx.send(x), h.join()) as a child of the calling task on the
//    same strand and returns its value, or std::unexpected(Elapsed) when the
//    deadline passes first. On expiry the child is cancelled and waited for
//    before timeout returns, so `op` may refer to the caller's locals; a child
//    that still completes with a value (it finished at the deadline or ignored
//    the cancellation) yields that value, so nothing it received is lost. An
//    exception of `op` propagates out of timeout. When the calling task is
//    itself aborted, the child is cancelled and awaited too, then the abort
//    propagates (operation_aborted). The deadline of timeout(d, op) counts
//    from the call.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/src/runtime/wait_list.h"

namespace nimbra::common::rt {

using Clock = std::chrono::steady_clock;

[[nodiscard]] asio::awaitable<void> sleep(Clock::duration duration);
[[nodiscard]] asio::awaitable<void> sleep_until(Clock::time_point deadline);
[[nodiscard]] asio::awaitable<void> yield_now();

class Interval {
 public:
  // Throws std::invalid_argument for a period of zero or less.
  explicit Interval(Clock::duration period);

  // Completes at the next scheduled tick and returns that scheduled time.
  [[nodiscard]] asio::awaitable<Clock::time_point> tick();
  // The next tick comes one period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

struct Elapsed {
  static constexpr std::string_view display_text() { return "deadline has elapsed"; }
};

namespace detail {

// Runs `op` as a child on the caller's strand until it ends or `deadline`
// passes (then cancels it); always waits for the child to end. True when the
// child completed normally; false when it ended by the cancellation; rethrows
// its other exceptions; rethrows operation_aborted when the caller itself was
// cancelled.
[[nodiscard]] asio::awaitable<bool> run_until(Clock::time_point deadline, asio::awaitable<void> op);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// (Written as separate statements on purpose: g++ 12 miscompiles a co_await
// inside an if/while condition whose branch contains co_return.)
template <class T>
[[nodiscard]] asio::awaitable<std::expected<T, Elapsed>> timeout_at(Clock::time_point deadline,
                                                                    asio::awaitable<T> op) {
  std::optional<T> out;
  const bool finished = co_await detail::run_until(deadline, detail::store_into(std::move(op), out));
  if (!finished) co_return std::unexpected(Elapsed{});
  co_return std::move(*out);
}

[[nodiscard]] asio::awaitable<std::expected<void, Elapsed>> timeout_at(Clock::time_point deadline,
                                                                       asio::awaitable<void> op);

template <class T>
[[nodiscard]] asio::awaitable<std::expected<T, Elapsed>> timeout(Clock::duration duration, asio::awaitable<T> op) {
  return timeout_at(detail::deadline_after(duration), std::move(op));
}

}  // namespace nimbra::common::rt
