// Watch channel: one current value, replaced by senders and observed by any
// number of receivers, each of which can wait for the next change.
//
//   auto [tx, rx] = watch::channel<State>(State::kStarting);
//   tx.send(State::kServing);
//   for (;;) {
//     const bool changed = co_await rx.changed();  // never inside the condition
//     if (!changed) break;
//     use(*rx.borrow());
//   }
//
// Contract:
//  - send(v) always replaces the value (also with no receiver left) and wakes
//    every waiting receiver. Senders and receivers are cloned by copying.
//  - borrow() returns a snapshot (shared_ptr to an immutable value); holding
//    it holds no lock, and later sends do not change it.
//  - Each receiver remembers the version it has seen: it starts having seen
//    the value current when it was created (channel(), subscribe() or copied
//    from a receiver, whose seen version it takes). changed() completes with
//    true when a newer value exists and marks it seen; false when every
//    sender is gone and nothing newer exists. borrow_and_update() also marks
//    the current value seen. changed_blocking() is the same for OS threads
//    (std::logic_error on a runtime worker); cancellation of changed() is
//    safe (nothing is marked seen).
//  - Thread safety: distinct endpoint objects may be used from any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Core {
  common::Mutex mu;
  // Guarded by mu.
  std::shared_ptr<const T> value NIMBRA_GUARDED_BY(mu);
  std::uint64_t version NIMBRA_GUARDED_BY(mu) = 0;
  std::size_t senders NIMBRA_GUARDED_BY(mu) = 1;
  std::size_t receivers NIMBRA_GUARDED_BY(mu) = 1;
  rt::detail::WaitList waiters NIMBRA_GUARDED_BY(mu);
};

template <class T>
std::shared_ptr<Core<T>> require(const std::shared_ptr<Core<T>>& core) {
  if (!core) throw std::logic_error("use of a moved-from watch endpoint");
  return core;
}

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : core_(other.core_), seen_(other.seen_) {
    if (core_) {
      common::MutexLock lock(core_->mu);
      ++core_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (core_) {
      common::MutexLock lock(core_->mu);
      --core_->receivers;
    }
  }

  std::shared_ptr<const T> borrow() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.value;
  }

  std::shared_ptr<const T> borrow_and_update() {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    seen_ = c.version;
    return c.value;
  }

  // True when a value newer than the last seen one exists.
  bool has_changed() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.version != seen_;
  }

  // See the contract. The receiver must outlive the await.
  [[nodiscard]] asio::awaitable<bool> changed() { return changed_impl(detail::require(core_), &seen_); }

  // For OS threads; false also when `stop` was requested.
  bool changed_blocking(std::stop_token stop = {}) {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    for (;;) {
      if (c.version != seen_) {
        seen_ = c.version;
        return true;
      }
      if (c.senders == 0) return false;
      if (rt::detail::park_blocking(lock, c.waiters, 0, stop) != rt::detail::ParkStatus::kWoken) return false;
    }
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {}

  static asio::awaitable<bool> changed_impl(std::shared_ptr<detail::Core<T>> c, std::uint64_t* seen) {
    for (;;) {
      {
        common::MutexLock lock(c->mu);
        if (c->version != *seen) {
          *seen = c->version;
          co_return true;
        }
        if (c->senders == 0) co_return false;
      }
      co_await rt::detail::park(rt::detail::ParkTarget{c, &c->mu, &c->waiters},
                                [&c, seen] {
                                  c->mu.assert_held();  // evaluated under c->mu
                                  return c->version != *seen || c->senders == 0;
                                });
      co_await rt::detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      common::MutexLock lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    common::MutexLock lock(core_->mu);
    if (--core_->senders == 0) core_->waiters.wake_all();
  }

  void send(T value) {
    auto& c = *detail::require(core_);
    auto fresh = std::make_shared<const T>(std::move(value));
    {
      common::MutexLock lock(c.mu);
      fresh.swap(c.value);
      ++c.version;
      c.waiters.wake_all();
    }
    // `fresh` now holds the old value, released outside the lock.
  }

  std::shared_ptr<const T> borrow() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.value;
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    ++c.receivers;
    return Receiver<T>(core_, c.version);
  }

  std::size_t receiver_count() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto core = std::make_shared<detail::Core<T>>();
  {
    common::MutexLock lock(core->mu);  // not shared yet; taken for the analysis
    core->value = std::make_shared<const T>(std::move(initial));
  }
  return {Sender<T>(core), Receiver<T>(core, 0)};
}

}  // namespace nimbra::common::rt::watch
