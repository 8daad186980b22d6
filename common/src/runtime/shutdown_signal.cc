/*
 * Latches a stop flag under a mutex and parks coroutines and threads on one wait list until it is
 * set, with each waiter checking the flag under that mutex so that no trigger slips between check
 * and park.
 */
#include "common/src/runtime/shutdown_signal.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

ShutdownSignal::ShutdownSignal() : core_(std::make_shared<detail::ShutdownCore>()) {}

void ShutdownSignal::trigger() {
  common::MutexLock lock(core_->mu);
  core_->triggered = true;
  core_->waiters.wake_all();
}

bool ShutdownSignal::is_triggered() const {
  common::MutexLock lock(core_->mu);
  return core_->triggered;
}

asio::awaitable<void> ShutdownSignal::wait() const {
  auto c = core_;
  // Taken before c is moved into the ParkTarget, which then carries the ownership while the
  // predicate uses the raw pointer.
  detail::ShutdownCore* raw = c.get();
  return detail::wait_until(detail::ParkTarget{std::move(c), &raw->mu, &raw->waiters},
                            [raw] {
                              raw->mu.assert_held();  // evaluated under raw->mu
                              return raw->triggered;
                            });
}

void ShutdownSignal::wait_blocking() const {
  common::MutexLock lock(core_->mu);
  while (!core_->triggered) detail::park_blocking(lock, core_->waiters);
}

bool ShutdownSignal::wait_blocking_for(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = detail::deadline_after(timeout);
  common::MutexLock lock(core_->mu);
  while (!core_->triggered) {
    if (detail::park_blocking(lock, core_->waiters, 0, {}, deadline) != detail::ParkStatus::kWoken) break;
  }
  // Returns the latch, not the park status, so a trigger that coincides with the deadline still
  // counts.
  return core_->triggered;
}

}  // namespace nimbra::common::rt
