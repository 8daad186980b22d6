// Semaphore: a counting semaphore whose permits are RAII objects.
//
//   Semaphore limit(64);
//   Permit p = co_await limit.acquire();           // waits for a permit
//   if (auto p2 = limit.try_acquire(4)) ...        // never waits
//
// Contract:
//  - acquire(n) hands out permits in FIFO order: a waiter is served before
//    any later acquire or try_acquire, and a large request at the head holds
//    back later small ones. try_acquire(n) succeeds only when no one waits and
//    n permits are free. acquire(0) and try_acquire(0) succeed at once.
//  - A Permit gives its permits back when destroyed (forget() keeps them out
//    for good). Permits may outlive the Semaphore object.
//  - Cancelling an acquire (JoinHandle::abort, timeout) takes nothing; permits
//    granted to a waiter are never lost: the waiter resumes with them.
//  - Destroying the Semaphore fails pending acquires with
//    asio::system_error(operation_aborted).
//  - acquire_blocking is for OS threads (std::logic_error on a runtime
//    worker); it returns nullopt when `stop` is requested first.
//  - Thread safety: all members may be called concurrently from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <asio/awaitable.hpp>

#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

namespace detail {
struct SemaphoreCore {
  common::Mutex mu;
  // Guarded by mu.
  std::size_t permits NIMBRA_GUARDED_BY(mu) = 0;
  WaitList waiters NIMBRA_GUARDED_BY(mu);  // node.need = permits wanted

  // Under mu: grants waiters from the head while permits suffice.
  void grant_locked() NIMBRA_REQUIRES(mu);
  void release(std::size_t n);
};
}  // namespace detail

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();

  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count) : core_(std::move(core)), count_(count) {}

  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  [[nodiscard]] asio::awaitable<Permit> acquire(std::size_t n = 1);
  std::optional<Permit> try_acquire(std::size_t n = 1);
  std::optional<Permit> acquire_blocking(std::size_t n = 1, std::stop_token stop = {});

  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Acquirers waiting right now (diagnostics and tests).
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace nimbra::common::rt
