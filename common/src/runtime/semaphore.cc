/*
 * Hands out counted permits from a mutex-guarded core that the semaphore, its permits and pending
 * coroutine acquires share. An acquire takes permits directly when nobody is queued and enough are
 * free; otherwise it parks in the wait list with its need. Giving permits back runs the grant
 * loop, which deducts a waiter's need before waking it, so a woken acquirer only builds its Permit
 * and must not deduct again.
 */
#include "common/src/runtime/semaphore.h"
#include "common/src/sync/mutex.h"

#include <asio/error.hpp>

namespace nimbra::common::rt {

namespace detail {

void SemaphoreCore::grant_locked() {
  // Stops at the first waiter that does not fit, even if later ones would: with needs 2 then 1 and
  // one free permit, nobody is woken.
  while (!waiters.empty() && waiters.front().need <= permits) {
    permits -= waiters.front().need;
    waiters.wake_front();
  }
}

void SemaphoreCore::release(std::size_t n) {
  common::MutexLock lock(mu);
  permits += n;
  grant_locked();
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting core_ would otherwise lose them.
    if (core_ && count_ > 0) core_->release(count_);
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() {
  if (core_ && count_ > 0) core_->release(count_);
}

void Permit::forget() {
  core_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>()) {
  core_->permits = permits;
}

Semaphore::~Semaphore() {
  common::MutexLock lock(core_->mu);
  core_->waiters.wake_all(asio::error::operation_aborted);
}

namespace {

// Takes the core by value so that a suspended acquire keeps it alive. The factory comes from
// Semaphore because only that friend can reach Permit's private constructor.
asio::awaitable<Permit> acquire_impl(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n,
                                     Permit (*make)(std::shared_ptr<detail::SemaphoreCore>, std::size_t)) {
  auto take = [&c, n] {
    c->mu.assert_held();  // run under c->mu, here and by park()
    if (c->waiters.empty() && c->permits >= n) {
      c->permits -= n;
      return true;
    }
    return false;
  };
  {
    common::MutexLock lock(c->mu);
    if (take()) co_return make(c, n);
  }
  // Returns normally only once `take` succeeded or a release granted us n.
  co_await detail::park(detail::ParkTarget{c, &c->mu, &c->waiters}, take, n);
  co_return make(c, n);
}

}  // namespace

asio::awaitable<Permit> Semaphore::acquire(std::size_t n) {
  return acquire_impl(core_, n, [](std::shared_ptr<detail::SemaphoreCore> c, std::size_t k) {
    return Permit(std::move(c), k);
  });
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
  common::MutexLock lock(core_->mu);
  if (!core_->waiters.empty() || core_->permits < n) return std::nullopt;
  core_->permits -= n;
  return Permit(core_, n);
}

std::optional<Permit> Semaphore::acquire_blocking(std::size_t n, std::stop_token stop) {
  common::MutexLock lock(core_->mu);
  if (core_->waiters.empty() && core_->permits >= n) {
    core_->permits -= n;
    return Permit(core_, n);
  }
  // grant_locked() has already charged a woken waiter, so the count is left alone here.
  if (detail::park_blocking(lock, core_->waiters, n, std::move(stop)) != detail::ParkStatus::kWoken) {
    return std::nullopt;
  }
  return Permit(core_, n);
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }

std::size_t Semaphore::available_permits() const {
  common::MutexLock lock(core_->mu);
  return core_->permits;
}

std::size_t Semaphore::waiter_count() const {
  common::MutexLock lock(core_->mu);
  return core_->waiters.size();
}

}  // namespace nimbra::common::rt
