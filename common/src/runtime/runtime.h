// Runtime: the process's one asynchronous runtime (standalone Asio, C++20
// coroutines). It owns an io_context, N worker threads that run it, and a
// pool of threads for blocking work.
//
//   nimbra::common::rt::Runtime rt;                 // one worker per CPU
//   int n = rt.block_on(async_main(config));        // main thread waits
//   ...inside a task:
//   auto h = rt::spawn(watch_session(id));          // JoinHandle<void>
//   auto bytes = co_await rt::spawn_blocking(std::move(read_file_job));
//
// Contract:
//  - Tasks are asio::awaitable<T> coroutines. Each spawned task runs on its
//    own strand: its code never runs on two threads at once; different tasks
//    run in parallel on the workers. See task.h for JoinHandle (join, abort,
//    detach-on-drop).
//  - Workers must never block: the blocking waits of this directory
//    (recv_blocking, join_blocking, ...) and block_on throw std::logic_error
//    on a worker thread. Blocking work goes to spawn_blocking, which runs the
//    function on a pool thread (started on demand up to max_blocking_threads,
//    idle ones end after blocking_keep_alive) and awaits its result; the
//    function's exception is rethrown to the awaiting task. Aborting the
//    awaiting task does not stop the function, whose result is then dropped.
//  - current() is the runtime whose worker, blocking-pool thread or block_on
//    call the calling thread is in, otherwise null. The free functions
//    rt::spawn and rt::spawn_blocking use it and throw std::logic_error when
//    there is none.
//  - spawn() may be called from any thread (gRPC callback threads, OS worker
//    threads, other tasks). The new task never starts inside the spawn()
//    call: it is queued, so spawning while holding a lock that the task will
//    take is safe.
//  - Destruction shuts down in order: every live task is aborted (tasks
//    spawned from then on start aborted) and awaited, with a warning every 5 s
//    while some have not ended; then the blocking pool runs the jobs already
//    queued and is joined; then tasks spawned meanwhile are aborted and
//    awaited; then the workers stop and are joined. It must not run on one of
//    the runtime's own threads (the process is then terminated with a log
//    line). JoinHandles, channels, permits and signals may outlive the
//    runtime; asio I/O objects made from executor() may not.
//
// Writing coroutines (read this before writing one):
//  - A coroutine keeps references, not copies: pass owned values as
//    parameters (copied into the frame) and keep referenced objects alive
//    until the await ends. Never spawn a lambda coroutine by calling it
//    (`spawn([&] () -> asio::awaitable<void> {...}())` dangles); pass the
//    lambda itself to spawn(), which keeps it alive.
//  - g++ 12.2 (this toolchain) miscompiles two common forms; both crash or
//    double-free at run time:
//      1. a co_await inside an if/while condition whose branch contains
//         co_return:  `if (!co_await ok()) co_return;`
//         write `const bool good = co_await ok(); if (!good) co_return;`
//      2. a brace-initialised aggregate or a lambda with non-trivially
//         destructible captures created as a temporary in a full-expression
//         that contains co_await (it is destroyed twice):
//         `co_await tx.send(Cmd{name, std::move(reply)});`
//         `co_await rt::spawn_blocking([path] { return read(path); });`
//         bind it to a named local first and std::move it in, or give the
//         type a constructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/src/runtime/task.h"
#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

struct RuntimeOptions {
  // 0: one worker per CPU (at least one).
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // OS thread names (at most 15 bytes are kept).
  std::string worker_thread_name = "nimbra-worker";
  std::string blocking_thread_name = "nimbra-blocking";
};

namespace detail {

template <class A>
struct awaitable_value {};
template <class T>
struct awaitable_value<asio::awaitable<T>> {
  using type = T;
};
template <class A>
inline constexpr bool is_awaitable_v = requires { typename awaitable_value<std::remove_cvref_t<A>>::type; };

// Keeps `make` (a lambda and its captures) in this frame while the coroutine
// it makes runs.
template <class F, class T = typename awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<T> call_owned(F make) {
  if constexpr (std::is_void_v<T>) {
    co_await make();
  } else {
    co_return co_await make();
  }
}

// Result slot of one spawn_blocking call.
template <class R>
struct BlockingJob {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  common::Mutex mu;
  // Guarded by mu.
  bool done NIMBRA_GUARDED_BY(mu) = false;
  std::optional<Stored> value NIMBRA_GUARDED_BY(mu);
  std::exception_ptr error NIMBRA_GUARDED_BY(mu);
  WaitList waiters NIMBRA_GUARDED_BY(mu);

  void finish(std::optional<Stored> v, std::exception_ptr e) {
    common::MutexLock lock(mu);
    value = std::move(v);
    error = std::move(e);
    done = true;
    waiters.wake_all();
  }
};

template <class R>
asio::awaitable<R> await_blocking_job(std::shared_ptr<BlockingJob<R>> job) {
  co_await wait_until(ParkTarget{job, &job->mu, &job->waiters}, [&job] {
    job->mu.assert_held();  // evaluated under job->mu
    return job->done;
  });
  std::exception_ptr error;
  std::optional<typename BlockingJob<R>::Stored> value;
  {
    // Moved out, so the pool thread never holds the last reference to an
    // exception object that this task's thread has used.
    common::MutexLock lock(job->mu);
    error = std::exchange(job->error, nullptr);
    value = std::move(job->value);
  }
  if (error) std::rethrow_exception(std::move(error));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* current() noexcept;

  std::size_t worker_count() const noexcept;

  // The io_context's executor, for constructing asio I/O objects outside a
  // task (inside one, use co_await asio::this_coro::executor). Run coroutines
  // with spawn(), never with asio::co_spawn on this executor: such
  // coroutines are neither aborted nor awaited at shutdown.
  asio::any_io_executor executor() const noexcept;

  // Queues `task` to start on its own strand (never inside this call).
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    start_task(state, detail::run_and_store(std::move(task), state));
    return JoinHandle<T>(std::move(state));
  }

  // Starts make_task() as a task, keeping the callable (a lambda and its
  // captures) alive inside the task until it ends:
  //   rt.spawn([session, id]() -> asio::awaitable<void> { ... });   // safe
  //   rt.spawn([session, id]() -> asio::awaitable<void> { ... }());  // dangles
  template <class F>
    requires(!detail::is_awaitable_v<F> && detail::is_awaitable_v<std::invoke_result_t<F&>>)
  auto spawn(F make_task) {
    return spawn(detail::call_owned(std::move(make_task)));
  }

  // Runs `task` on the runtime and blocks the calling thread until it has
  // ended; returns its value or rethrows its exception (std::runtime_error
  // when the task was aborted). For the main thread; throws std::logic_error
  // on a worker thread.
  template <class F>
    requires(!detail::is_awaitable_v<F> && detail::is_awaitable_v<std::invoke_result_t<F&>>)
  auto block_on(F make_task) {
    return block_on(detail::call_owned(std::move(make_task)));
  }

  template <class T>
  T block_on(asio::awaitable<T> task) {
    BlockOnScope scope(this);
    auto handle = spawn(std::move(task));
    auto result = handle.join_blocking();
    if (!result) {
      if (result.error().exception()) std::rethrow_exception(result.error().exception());
      throw std::runtime_error(result.error().display_text());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Queues `fn` on the blocking pool now and returns the awaitable of its
  // result. The work runs even if the awaitable is never awaited.
  template <class F>
  [[nodiscard]] asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    submit_blocking([job, fn = std::move(fn)]() mutable {
      std::optional<typename detail::BlockingJob<R>::Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      job->finish(std::move(value), std::move(error));
    }, [job] {
      job->finish(std::nullopt, std::make_exception_ptr(std::runtime_error("runtime is shutting down")));
    });
    return detail::await_blocking_job<R>(std::move(job));
  }

 private:
  struct Impl;
  class BlockOnScope {
   public:
    explicit BlockOnScope(Runtime* rt);
    ~BlockOnScope();
    BlockOnScope(const BlockOnScope&) = delete;
    BlockOnScope& operator=(const BlockOnScope&) = delete;

   private:
    Runtime* previous_;
  };

  void start_task(std::shared_ptr<detail::TaskStateBase> state, asio::awaitable<void> body);
  // Runs `job` on the blocking pool, or `rejected` when the pool has shut down.
  void submit_blocking(std::move_only_function<void()> job, std::move_only_function<void()> rejected);

  friend class detail::TaskStateBase;
  void task_ended(detail::TaskStateBase* state);
  void abort_all_tasks_and_wait();

  std::unique_ptr<Impl> impl_;
};

// Runtime::current() or std::logic_error.
Runtime& current_runtime();

// The current runtime's spawn / spawn_blocking.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return current_runtime().spawn(std::move(task));
}

template <class F>
  requires(!detail::is_awaitable_v<F> && detail::is_awaitable_v<std::invoke_result_t<F&>>)
auto spawn(F make_task) {
  return current_runtime().spawn(std::move(make_task));
}

template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  return current_runtime().spawn_blocking(std::move(fn));
}

}  // namespace nimbra::common::rt
