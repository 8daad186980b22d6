// run_on_numa: runs a function to completion on a fresh thread bound to the
// CPUs of one NUMA node, and hands its result back to the caller.
//
// `function` takes nothing, is moved to the new thread and returns a
// TextResult<T>; run_on_numa returns that same type. The caller blocks until
// the thread has delivered its result and ended. The thread is named
// "numa{}-init" with the node number; it first pins itself
// (pin_thread_to_numa_node) and, when that fails, returns the pinning text
// without running `function`. A function's own error text passes through
// unchanged.
//
// An exception escaping the thread's work counts as the thread ending
// abnormally: before its result was delivered, the caller gets
// "NUMA thread panicked or closed channel" (the thread is detached, not
// joined); after (the function object's destructor threw), the result is
// discarded and the caller gets "NUMA thread panicked".
//
// Other errors: "Cannot run on unknown NUMA node" (no thread is started),
// "Failed to spawn NUMA thread: {}".
//
// Thread safety: calls from different threads run independently.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "common/src/numa/pin.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::numa {

namespace detail {

// Names the calling thread "numa{}-init" (cut to the 15 bytes a name may hold).
void name_numa_thread(NumaNode node);

template <class R>
struct is_text_result : std::false_type {};
template <class T>
struct is_text_result<std::expected<T, std::string>> : std::true_type {};

// The single-use result channel from the worker thread to the caller.
template <class R>
class ResultChannel {
 public:
  void send(R value) {
    common::MutexLock lock(mu_);
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  // The sender is done; `abnormal` when its thread ended by an exception.
  void close(bool abnormal) {
    common::MutexLock lock(mu_);
    closed_ = true;
    abnormal_ = abnormal;
    cv_.notify_all();
  }
  // Waits for a value, or for the close of a channel that never got one.
  std::optional<R> receive() {
    common::MutexLock lock(mu_);
    lock.wait(cv_, [this] {
      mu_.assert_held();  // evaluated under mu_
      return value_.has_value() || closed_;
    });
    return std::exchange(value_, std::nullopt);
  }
  bool abnormal() const {
    common::MutexLock lock(mu_);
    return abnormal_;
  }

 private:
  mutable common::Mutex mu_;
  std::condition_variable cv_;
  std::optional<R> value_ NIMBRA_GUARDED_BY(mu_);
  bool closed_ NIMBRA_GUARDED_BY(mu_) = false;
  bool abnormal_ NIMBRA_GUARDED_BY(mu_) = false;
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
[[nodiscard]] R run_on_numa(NumaNode node, F&& function,
                            const std::filesystem::path& sys_root = "/sys") {
  static_assert(detail::is_text_result<R>::value,
                "run_on_numa's function must return TextResult<T>");
  if (node.is_unknown()) return R(std::unexpect, "Cannot run on unknown NUMA node");

  auto channel = std::make_shared<detail::ResultChannel<R>>();
  using Fn = std::decay_t<F>;
  // Held by pointer so that the function object can be destroyed inside the
  // thread's guard, where a throwing destructor is caught.
  auto body = [channel, node, sys_root,
               fn = std::make_unique<Fn>(std::forward<F>(function))]() mutable {
    detail::name_numa_thread(node);
    try {
      auto pinned = pin_thread_to_numa_node(node, sys_root);
      if (pinned) {
        channel->send(std::invoke(*fn));
        delete fn.release();  // ends after its result was sent
      } else {
        channel->send(R(std::unexpect, std::move(pinned).error()));
      }
      channel->close(false);
    } catch (...) {
      channel->close(true);
    }
  };

  std::thread worker;
  try {
    worker = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return R(std::unexpect, "Failed to spawn NUMA thread: " + os_error_text(e.code().value()));
  }

  std::optional<R> received = channel->receive();
  if (!received) {
    worker.detach();
    return R(std::unexpect, "NUMA thread panicked or closed channel");
  }
  worker.join();
  if (channel->abnormal()) return R(std::unexpect, "NUMA thread panicked");
  return std::move(*received);
}

}  // namespace nimbra::common::numa
