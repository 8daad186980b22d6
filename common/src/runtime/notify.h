// Notify: wakes waiting tasks or threads without carrying data.
//
// Contract:
//  - notify_waiters() wakes every waiter registered before the call and
//    stores nothing: a waiter that registers afterwards waits for the next
//    notification. (To signal "from now on, for everyone", use
//    ShutdownSignal.)
//  - notify_one() wakes the oldest waiter; with none waiting it stores one
//    permit (at most one), which the next notified() consumes at once.
//  - A waiter registers when its co_await notified() starts (or
//    wait_blocking is called). A cancelled notified() consumes nothing: a
//    notify_one() that reached it first is not lost, the waiter resumes
//    normally.
//  - Destroying the Notify fails pending waits with
//    asio::system_error(operation_aborted) (wait_blocking returns false).
//  - Thread safety: all members may be called concurrently from any thread;
//    wait_blocking throws std::logic_error on a runtime worker thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include <asio/awaitable.hpp>

#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

namespace detail {
struct NotifyCore {
  common::Mutex mu;
  // Guarded by mu.
  bool permit NIMBRA_GUARDED_BY(mu) = false;
  WaitList waiters NIMBRA_GUARDED_BY(mu);
};
}  // namespace detail

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  [[nodiscard]] asio::awaitable<void> notified();
  // True when notified; false when `stop` was requested first.
  bool wait_blocking(std::stop_token stop = {});

  // Waiters registered right now (diagnostics and tests).
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace nimbra::common::rt
