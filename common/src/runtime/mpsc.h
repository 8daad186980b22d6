// Multi-producer, single-consumer FIFO channels, usable from tasks (co_await)
// and from plain OS threads (blocking calls) on either side.
//
//   auto [tx, rx] = mpsc::channel<Cmd>(64);        // bounded
//   auto [utx, urx] = mpsc::unbounded_channel<Job>();
//
// Contract:
//  - Senders are cloned by copying; every clone counts. Once every sender is
//    gone, the receiver still gets the queued items, then recv() returns
//    nullopt (closed).
//  - Receiver::close() makes every later send fail, returning the item in the
//    error; items already queued can still be received. Dropping the Receiver
//    closes the channel the same way and destroys the queued items at once
//    (so reply senders inside queued commands are dropped and their
//    requesters see "closed").
//  - UnboundedSender::send never waits. The bounded Sender has try_send (Full
//    or Closed, the item back), an awaitable send that waits for room (wrap it
//    in timeout() to bound the wait; a cancelled or timed-out send drops its
//    item) and send_blocking for OS threads.
//  - Receiver: recv() (awaitable), recv_blocking() (OS threads; with a
//    stop_token: nullopt also when stop is requested; with a timeout:
//    TryRecvError::kEmpty when nothing came in time), try_recv(). One consumer
//    at a time.
//  - Waiting senders are woken one per received item; a cancelled await
//    consumes nothing. Blocking calls throw std::logic_error on a runtime
//    worker thread. Items are moved under the channel's mutex and destroyed
//    outside it.
//  - Thread safety: distinct Sender/Receiver objects may be used from any
//    threads concurrently; one object is not shared between threads without
//    synchronisation (copy a Sender per producer instead).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/src/runtime/channel_error.h"
#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt::mpsc {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Core {
  explicit Core(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;  // 0: unbounded
  common::Mutex mu;
  // Guarded by mu.
  std::deque<T> queue NIMBRA_GUARDED_BY(mu);
  std::size_t senders NIMBRA_GUARDED_BY(mu) = 1;
  bool closed NIMBRA_GUARDED_BY(mu) = false;                  // receiver closed or gone: sends fail
  rt::detail::WaitList recv_waiters NIMBRA_GUARDED_BY(mu);    // the consumer
  rt::detail::WaitList send_waiters NIMBRA_GUARDED_BY(mu);    // bounded senders waiting for room

  bool has_room_locked() const NIMBRA_REQUIRES(mu) { return capacity == 0 || queue.size() < capacity; }
  bool recv_ready_locked() const NIMBRA_REQUIRES(mu) { return !queue.empty() || senders == 0 || closed; }

  void push_locked(T&& value) NIMBRA_REQUIRES(mu) {
    queue.push_back(std::move(value));
    recv_waiters.wake_all();
  }

  std::expected<T, TryRecvError> try_recv_locked() NIMBRA_REQUIRES(mu) {
    if (!queue.empty()) {
      T value = std::move(queue.front());
      queue.pop_front();
      if (!send_waiters.empty()) send_waiters.wake_front();
      return value;
    }
    if (senders == 0 || closed) return std::unexpected(TryRecvError::kClosed);
    return std::unexpected(TryRecvError::kEmpty);
  }

  void add_sender() {
    common::MutexLock lock(mu);
    ++senders;
  }
  void drop_sender() {
    common::MutexLock lock(mu);
    if (--senders == 0) recv_waiters.wake_all();
  }
  void close() {
    common::MutexLock lock(mu);
    closed = true;
    send_waiters.wake_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      common::MutexLock lock(mu);
      closed = true;
      dropped.swap(queue);
      send_waiters.wake_all();
      recv_waiters.wake_all();
    }
  }
  bool is_closed() {
    common::MutexLock lock(mu);
    return closed;
  }

  static rt::detail::ParkTarget target(const std::shared_ptr<Core>& c, rt::detail::WaitList* list) {
    return rt::detail::ParkTarget{c, &c->mu, list};
  }
};

template <class T>
std::shared_ptr<Core<T>> require(const std::shared_ptr<Core<T>>& core) {
  if (!core) throw std::logic_error("use of a moved-from channel endpoint");
  return core;
}

// Sender bookkeeping shared by both sender kinds.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      release();
      core_ = std::move(copy.core_);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True once the receiver has closed or is gone: every send fails.
  bool is_closed() const { return require(core_)->is_closed(); }

 protected:
  explicit SenderBase(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  std::shared_ptr<Core<T>> core_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues `value` unless the channel is closed (then returns it). Never waits.
  std::expected<void, SendError<T>> send(T value) const {
    auto& c = *detail::require(this->core_);
    common::MutexLock lock(c.mu);
    if (c.closed) return std::unexpected(SendError<T>{std::move(value)});
    c.push_locked(std::move(value));
    return {};
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::Core<T>> core) : detail::SenderBase<T>(std::move(core)) {}
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits for room, then queues `value`; fails (returning it) once the
  // channel is closed. Cancellable; a cancelled send drops `value`.
  [[nodiscard]] asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_impl(detail::require(this->core_), std::move(value));
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    auto& c = *detail::require(this->core_);
    common::MutexLock lock(c.mu);
    if (c.closed) return std::unexpected(TrySendError<T>{TrySendErrorKind::kClosed, std::move(value)});
    if (!c.has_room_locked()) return std::unexpected(TrySendError<T>{TrySendErrorKind::kFull, std::move(value)});
    c.push_locked(std::move(value));
    return {};
  }

  // For OS threads: blocks while the channel is full.
  std::expected<void, SendError<T>> send_blocking(T value) const {
    auto& c = *detail::require(this->core_);
    common::MutexLock lock(c.mu);
    for (;;) {
      if (c.closed) return std::unexpected(SendError<T>{std::move(value)});
      if (c.has_room_locked()) {
        c.push_locked(std::move(value));
        return {};
      }
      rt::detail::park_blocking(lock, c.send_waiters);
    }
  }

  std::size_t capacity() const { return detail::require(this->core_)->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : detail::SenderBase<T>(std::move(core)) {}

  static asio::awaitable<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<detail::Core<T>> c,
                                                                     T value) {
    for (;;) {
      {
        common::MutexLock lock(c->mu);
        if (c->closed) co_return std::unexpected(SendError<T>{std::move(value)});
        if (c->has_room_locked()) {
          c->push_locked(std::move(value));
          co_return std::expected<void, SendError<T>>();
        }
      }
      co_await rt::detail::park(detail::Core<T>::target(c, &c->send_waiters), [&c] {
        c->mu.assert_held();  // evaluated under c->mu
        return c->closed || c->has_room_locked();
      });
    }
  }
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and drained.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return recv_impl(detail::require(core_)); }

  std::expected<T, TryRecvError> try_recv() {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.try_recv_locked();
  }

  std::optional<T> recv_blocking() { return recv_blocking(std::stop_token()); }

  // nullopt: closed and drained, or `stop` was requested.
  std::optional<T> recv_blocking(std::stop_token stop) {
    auto r = recv_blocking_until(std::move(stop), std::nullopt);
    if (r) return std::move(*r);
    return std::nullopt;
  }

  // kEmpty: nothing arrived within `timeout`.
  std::expected<T, TryRecvError> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    return recv_blocking_until(std::stop_token(), rt::detail::deadline_after(timeout));
  }

  // Later sends fail; queued items stay receivable.
  void close() { detail::require(core_)->close(); }

  // Items queued right now.
  std::size_t len() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

  std::expected<T, TryRecvError> recv_blocking_until(
      std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    for (;;) {
      auto r = c.try_recv_locked();
      if (r || r.error() == TryRecvError::kClosed) return r;
      if (rt::detail::park_blocking(lock, c.recv_waiters, 0, stop, deadline) != rt::detail::ParkStatus::kWoken) {
        return c.try_recv_locked();  // last look: an item may have come with the stop or deadline
      }
    }
  }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::Core<T>> c) {
    for (;;) {
      {
        common::MutexLock lock(c->mu);
        auto r = c->try_recv_locked();
        if (r) co_return std::optional<T>(std::move(*r));
        if (r.error() == TryRecvError::kClosed) co_return std::nullopt;
      }
      co_await rt::detail::park(detail::Core<T>::target(c, &c->recv_waiters), [&c] {
        c->mu.assert_held();  // evaluated under c->mu
        return c->recv_ready_locked();
      });
      co_await rt::detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
};

// A bounded channel holding at most `capacity` items (std::invalid_argument
// for 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be at least 1");
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::Core<T>>(0);
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace nimbra::common::rt::mpsc
