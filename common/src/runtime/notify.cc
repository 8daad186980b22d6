#include "common/src/runtime/notify.h"
#include "common/src/sync/mutex.h"

#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

namespace nimbra::common::rt {

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() {
  common::MutexLock lock(core_->mu);
  core_->waiters.wake_all(asio::error::operation_aborted);
}

void Notify::notify_waiters() {
  common::MutexLock lock(core_->mu);
  while (!core_->waiters.empty()) {
    core_->waiters.front().need = 0;
    core_->waiters.wake_front();
  }
}

namespace {

// A waiter's node carries need = 1 while a notify_one-kind notification
// (stored permit or notify_one wake) is meant for it; notify_waiters clears it.
constexpr std::size_t kOne = 1;

void pass_on_locked(detail::NotifyCore& c) NIMBRA_REQUIRES(c.mu) {
  if (c.waiters.empty()) {
    c.permit = true;
  } else {
    c.waiters.front().need = kOne;
    c.waiters.wake_front();
  }
}

asio::awaitable<void> notified_impl(std::shared_ptr<detail::NotifyCore> c) {
  auto take_permit = [&c] {
    c->mu.assert_held();  // run under c->mu, here and by park()
    return std::exchange(c->permit, false);
  };
  {
    common::MutexLock lock(c->mu);
    if (take_permit()) co_return;
  }
  const std::size_t kind = co_await detail::park(detail::ParkTarget{c, &c->mu, &c->waiters}, take_permit, kOne);
  // Aborted between the wake and our resumption: a notify_one meant for us
  // goes to the next waiter (or back to the permit) instead of being lost.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (kind == kOne && cs.cancelled() != asio::cancellation_type::none) {
    {
      common::MutexLock lock(c->mu);
      pass_on_locked(*c);
    }
    throw std::system_error(asio::error::operation_aborted, "notified");
  }
}

}  // namespace

void Notify::notify_one() {
  common::MutexLock lock(core_->mu);
  pass_on_locked(*core_);
}

asio::awaitable<void> Notify::notified() { return notified_impl(core_); }

bool Notify::wait_blocking(std::stop_token stop) {
  common::MutexLock lock(core_->mu);
  if (std::exchange(core_->permit, false)) return true;
  return detail::park_blocking(lock, core_->waiters, 0, std::move(stop)) == detail::ParkStatus::kWoken;
}

std::size_t Notify::waiter_count() const {
  common::MutexLock lock(core_->mu);
  return core_->waiters.size();
}

}  // namespace nimbra::common::rt
