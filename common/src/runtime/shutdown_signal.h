// ShutdownSignal: a latched, one-way "stop now" flag shared by everything
// that must end when the server shuts down.
//
//   ShutdownSignal shutdown;                 // copies share one latch
//   spawn(gc_loop(engine, shutdown));
//   ... co_await shutdown.wait();            // in the loop, or raced with work
//   shutdown.trigger();                      // from the Shutdown RPC or Ctrl+C
//
// Contract:
//  - trigger() latches the signal (idempotent) and wakes every waiter. Once
//    triggered, every current AND later wait() / wait_blocking() returns at
//    once, so no task can miss it by registering late (unlike
//    Notify::notify_waiters).
//  - is_triggered() reads the latch.
//  - Copies are handles to the same latch; it lives while any copy or pending
//    wait does. A cancelled wait() consumes nothing.
//  - Thread safety: all members may be called concurrently from any thread;
//    wait_blocking throws std::logic_error on a runtime worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

namespace detail {
struct ShutdownCore {
  common::Mutex mu;
  // Guarded by mu.
  bool triggered NIMBRA_GUARDED_BY(mu) = false;
  WaitList waiters NIMBRA_GUARDED_BY(mu);
};
}  // namespace detail

class ShutdownSignal {
 public:
  ShutdownSignal();

  void trigger();
  bool is_triggered() const;

  [[nodiscard]] asio::awaitable<void> wait() const;
  void wait_blocking() const;
  // True when triggered within `timeout`.
  bool wait_blocking_for(std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<detail::ShutdownCore> core_;
};

}  // namespace nimbra::common::rt
