// Internal building block of every waiting primitive in this directory
// (channels, Semaphore, Notify, ShutdownSignal, task join, spawn_blocking): a
// FIFO of parked waiters guarded by the owning primitive's mutex. A waiter is
// either a suspended coroutine (park) or a blocked OS thread (park_blocking).
// Users of the runtime never touch this header directly.
//
// Protocol; `mu` is the owner's mutex and guards the list and the owner's state:
//  - A waiter checks its condition under `mu` and, when it is unmet, links its
//    node in the same critical section, so no wake between check and link is
//    lost.
//  - A waker unlinks nodes under `mu` (wake_front, wake_all, cancel) and so
//    hands each its outcome exactly once; an unlinked node is never touched by
//    the list again.
//  - Cancelling a coroutine (asio per-operation cancellation, which is how
//    JoinHandle::abort reaches the await) and a blocking waiter's stop request
//    or deadline act only on a node that is still linked: they unlink it under
//    `mu`. A node is thus either woken or cancelled, never both, and a
//    cancelled waiter has consumed nothing (owners hand over items or permits
//    only together with a successful wake).
//  - A woken coroutine is resumed through a post to its own executor, never
//    inline, so wakers may run on any thread and may hold `mu` while waking.
//  - park_blocking refuses to run on a runtime worker thread (throws
//    std::logic_error): workers must never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt::detail {

class WaitList;

class WaitNode {
 public:
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Owner-defined payload, set before linking (e.g. the permits a semaphore
  // acquirer wants).
  std::size_t need = 0;

 protected:
  WaitNode() = default;
  ~WaitNode() = default;

 private:
  friend class WaitList;
  // Called under the owner's mutex right after the node was unlinked; `ec` is
  // empty for an ordinary wake.
  virtual void on_wake(std::error_code ec) = 0;

  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  bool linked_ = false;
};

// All members must be called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  // The oldest waiter; requires !empty().
  WaitNode& front() const { return *head_; }

  void push_back(WaitNode& node);
  // Unlinks `node` and delivers `ec`; false (and nothing happens) when the
  // node is no longer linked.
  bool cancel(WaitNode& node, std::error_code ec);
  // Unlinks the oldest waiter and wakes it; requires !empty().
  void wake_front(std::error_code ec = {});
  // Wakes every linked waiter, oldest first; returns how many.
  std::size_t wake_all(std::error_code ec = {});

 private:
  void unlink(WaitNode& node);

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Where a coroutine parks. `keepalive` owns the memory of `mu` and `list`
// until the parked operation has completed. (Not an aggregate on purpose:
// g++ 12 destroys brace-initialised aggregate temporaries twice when their
// full-expression contains co_await.)
struct ParkTarget {
  ParkTarget(std::shared_ptr<void> keep, common::Mutex* m, WaitList* l)
      : keepalive(std::move(keep)), mu(m), list(l) {}
  std::shared_ptr<void> keepalive;
  common::Mutex* mu;
  WaitList* list;
};

// A borrowed predicate, evaluated under the owner's mutex when the coroutine
// is about to park: true means "do not park" (it may also perform the
// operation, e.g. take permits). The callable must outlive the co_await of
// park(), which a temporary in the co_await expression does.
class ReadyFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ReadyFn>)
  ReadyFn(F&& f)  // NOLINT: implicit on purpose
      : ctx_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        fn_([](void* ctx) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(ctx))()); }) {}
  bool operator()() const { return fn_(ctx_); }

 private:
  void* ctx_;
  bool (*fn_)(void*);
};

// Suspends the calling coroutine until a waker unlinks it, unless `ready()`
// holds when checked under the owner's mutex (the coroutine then resumes at
// once). Returns the node's `need` as the waker left it (unchanged when
// ready() held). Throws asio::system_error(operation_aborted) when the
// awaiting coroutine is cancelled, and system_error(ec) for a wake carrying ec.
[[nodiscard]] asio::awaitable<std::size_t> park(ParkTarget target, ReadyFn ready, std::size_t need = 0);

// Throws asio::system_error(operation_aborted) when the calling coroutine has
// been cancelled. Receivers call it right after park() returned, so that a
// wake racing with an abort leaves the item where it is instead of handing it
// to a task that is unwinding.
[[nodiscard]] asio::awaitable<void> throw_if_cancelled();

// Suspends until `cond()` holds (evaluated under the owner's mutex); returns
// at once when it already does. The condition must stay true once true, or
// the caller must recheck it (under the mutex) after this returns.
template <class Cond>
[[nodiscard]] asio::awaitable<void> wait_until(ParkTarget target, Cond cond) {
  for (;;) {
    {
      common::MutexLock lock(*target.mu);
      if (cond()) co_return;
    }
    co_await park(target, cond);
  }
}

enum class ParkStatus : std::uint8_t {
  kWoken,     // unlinked by a waker without error
  kAborted,   // unlinked by a waker with an error (the owner went away)
  kStopped,   // stop requested before a wake
  kTimedOut,  // deadline passed before a wake
};

// Blocks the calling OS thread. Called with `lock` held on the owner's mutex
// after the caller found its condition unmet; returns with it held again.
// Throws std::logic_error on a runtime worker thread.
ParkStatus park_blocking(common::MutexLock& lock, WaitList& list, std::size_t need = 0,
                         std::stop_token stop = {},
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A deadline `d` from now, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d);

// True on a worker thread of any Runtime (defined with the Runtime).
bool on_runtime_worker() noexcept;

}  // namespace nimbra::common::rt::detail
