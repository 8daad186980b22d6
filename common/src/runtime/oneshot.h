// One-shot channel: one value from one Sender to one Receiver, e.g. the reply
// to a command sent to a worker thread.
//
//   auto [reply_tx, reply_rx] = oneshot::channel<Result>();
//   commands.send(Cmd{..., std::move(reply_tx)});
//   std::optional<Result> r = co_await reply_rx.recv();   // nullopt: no reply
//
// Contract:
//  - std::move(tx).send(v) delivers v once; it fails, handing v back, when the
//    receiver is gone or closed. The sender is spent afterwards.
//  - A Sender dropped without sending closes the channel: the receiver gets
//    nullopt (or TryRecvError::kClosed), at once if it is already waiting.
//  - Receiver: recv() (awaitable; cancellable, and a cancelled recv leaves the
//    value in place for a later recv), recv_blocking(), recv_blocking(stop),
//    recv_blocking_for(timeout), try_recv(). After the value was taken every
//    receive reports closed. close() makes a later send fail; a value sent
//    before close() can still be received.
//  - Dropping the Receiver destroys an unreceived value.
//  - Both ends may live on different threads (tasks or OS threads); blocking
//    calls throw std::logic_error on a runtime worker thread.
#pragma once

#include <chrono>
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

namespace nimbra::common::rt::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Core {
  common::Mutex mu;
  // Guarded by mu.
  std::optional<T> value NIMBRA_GUARDED_BY(mu);
  bool sender_done NIMBRA_GUARDED_BY(mu) = false;  // sent or dropped
  bool receiver_closed NIMBRA_GUARDED_BY(mu) = false;
  rt::detail::WaitList waiters NIMBRA_GUARDED_BY(mu);

  std::expected<T, TryRecvError> try_recv_locked() NIMBRA_REQUIRES(mu) {
    if (value) {
      T v = std::move(*value);
      value.reset();
      return v;
    }
    if (sender_done) return std::unexpected(TryRecvError::kClosed);
    return std::unexpected(TryRecvError::kEmpty);
  }
};

template <class T>
std::shared_ptr<Core<T>> require(const std::shared_ptr<Core<T>>& core) {
  if (!core) throw std::logic_error("use of a spent or moved-from oneshot endpoint");
  return core;
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  std::expected<void, SendError<T>> send(T value) && {
    auto core = detail::require(core_);
    core_.reset();
    common::MutexLock lock(core->mu);
    core->sender_done = true;
    if (core->receiver_closed) {
      core->waiters.wake_all();
      return std::unexpected(SendError<T>{std::move(value)});
    }
    core->value.emplace(std::move(value));
    core->waiters.wake_all();
    return {};
  }

  // True when the receiver is gone or closed: a send would fail.
  bool is_closed() const {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      common::MutexLock lock(core_->mu);
      core_->sender_done = true;
      core_->waiters.wake_all();
    }
    core_.reset();
  }

  std::shared_ptr<detail::Core<T>> core_;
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

  // The value; nullopt when the sender was dropped without sending (or the
  // value was already taken).
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return recv_impl(detail::require(core_)); }

  std::expected<T, TryRecvError> try_recv() {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    return c.try_recv_locked();
  }

  std::optional<T> recv_blocking() { return recv_blocking(std::stop_token()); }

  // nullopt: closed, or `stop` was requested.
  std::optional<T> recv_blocking(std::stop_token stop) {
    auto r = recv_blocking_until(std::move(stop), std::nullopt);
    if (r) return std::move(*r);
    return std::nullopt;
  }

  // kEmpty: nothing arrived within `timeout`.
  std::expected<T, TryRecvError> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    return recv_blocking_until(std::stop_token(), rt::detail::deadline_after(timeout));
  }

  void close() {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    c.receiver_closed = true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::optional<T> dropped;
    {
      common::MutexLock lock(core_->mu);
      core_->receiver_closed = true;
      dropped.swap(core_->value);
      core_->waiters.wake_all();
    }
    core_.reset();
  }

  std::expected<T, TryRecvError> recv_blocking_until(
      std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& c = *detail::require(core_);
    common::MutexLock lock(c.mu);
    for (;;) {
      auto r = c.try_recv_locked();
      if (r || r.error() == TryRecvError::kClosed) return r;
      if (rt::detail::park_blocking(lock, c.waiters, 0, stop, deadline) != rt::detail::ParkStatus::kWoken) {
        return c.try_recv_locked();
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
      co_await rt::detail::park(rt::detail::ParkTarget{c, &c->mu, &c->waiters},
                                [&c] {
                                  c->mu.assert_held();  // evaluated under c->mu
                                  return c->value.has_value() || c->sender_done;
                                });
      co_await rt::detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace nimbra::common::rt::oneshot
