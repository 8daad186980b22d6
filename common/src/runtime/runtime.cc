/*
 * Runs coroutine tasks on an io_context served by a fixed set of worker threads, with a separate
 * pool for jobs that block. start_task enters a task in a map under tasks_mu and posts its body to
 * a fresh strand; task_ended takes it out, and shutdown waits until that map is empty.
 * Thread-local variables tell a thread which runtime is current and whether it is a worker, which
 * is how block_on refuses worker threads. Destruction depends on its order: tasks are aborted and
 * awaited while the workers still run, and only then is the io_context stopped.
 */
#include "common/src/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/src/logging/logging.h"
#include "common/src/runtime/blocking_pool.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {
namespace {

constexpr std::string_view kLogTarget = "nimbra_common::runtime";

thread_local Runtime* t_current = nullptr;
thread_local bool t_worker = false;
// The runtime that owns this thread (worker or blocking-pool thread).
thread_local Runtime* t_owner = nullptr;

// Linux takes at most 15 bytes plus the terminator and refuses a longer name outright, so it is
// cut first.
void set_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

namespace detail {
bool on_runtime_worker() noexcept { return t_worker; }
}  // namespace detail

struct Runtime::Impl {
  explicit Impl(std::size_t workers)
      : io(static_cast<int>(workers)),
        guard(asio::make_work_guard(io)) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<detail::BlockingPool> pool;
  std::vector<std::thread> workers;

  common::Mutex tasks_mu;
  std::condition_variable tasks_cv;
  // Guarded by tasks_mu.
  std::unordered_map<detail::TaskStateBase*, std::shared_ptr<detail::TaskStateBase>> tasks NIMBRA_GUARDED_BY(tasks_mu);
  bool shutting_down NIMBRA_GUARDED_BY(tasks_mu) = false;
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t workers = options.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown; max then gives one worker.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(workers);
  impl_->pool.emplace(options.max_blocking_threads, options.blocking_keep_alive,
                      options.blocking_thread_name, [this] {
                        // t_worker stays false on these threads, so a job may call block_on.
                        t_current = this;
                        t_owner = this;
                      });
  impl_->workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this, name = options.worker_thread_name] {
      set_thread_name(name);
      t_current = this;
      t_owner = this;
      t_worker = true;
      for (;;) {
        try {
          impl_->io.run();
          // The work guard keeps run() from returning while idle, so a normal return means the
          // io_context was stopped. After an exception the loop enters run() again, so the thread
          // is not lost.
          break;
        } catch (const std::exception& e) {
          // Handlers of this runtime do not throw; something posted raw did.
          NIMBRA_ERROR("exception escaped a runtime handler: {}", e.what());
        } catch (...) {
          NIMBRA_ERROR("exception escaped a runtime handler: {}", "non-standard exception");
        }
      }
      t_worker = false;
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  if (t_owner == this) {
    NIMBRA_ERROR("runtime destroyed on one of its own threads");
    std::terminate();
  }
  abort_all_tasks_and_wait();
  impl_->pool->shutdown();
  // Blocking jobs that were still running may have spawned tasks meanwhile.
  abort_all_tasks_and_wait();
  // The workers may stop only now, since the waits above need them to unwind the aborted tasks.
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::abort_all_tasks_and_wait() {
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    common::MutexLock lock(impl_->tasks_mu);
    // Set under the same lock as the copy: a task started concurrently is either in the copy or
    // sees the flag in start_task and is aborted there.
    impl_->shutting_down = true;
    live.reserve(impl_->tasks.size());
    for (auto& [ptr, state] : impl_->tasks) live.push_back(state);
  }
  // Done without tasks_mu, which task_ended takes.
  for (auto& state : live) detail::TaskStateBase::request_abort(state);
  live.clear();
  common::MutexLock lock(impl_->tasks_mu);
  while (!lock.wait_for(impl_->tasks_cv, std::chrono::seconds(5), [this] {
           impl_->tasks_mu.assert_held();  // evaluated under tasks_mu
           return impl_->tasks.empty();
         })) {
    NIMBRA_WARN("runtime shutdown: {} aborted tasks have not ended yet", impl_->tasks.size());
  }
}

Runtime* Runtime::current() noexcept { return t_current; }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

asio::any_io_executor Runtime::executor() const noexcept { return impl_->io.get_executor(); }

Runtime::BlockOnScope::BlockOnScope(Runtime* rt) : previous_(t_current) {
  // Thrown before t_current changes; the destructor does not run for a scope whose constructor
  // threw, so nothing needs restoring.
  if (t_worker) throw std::logic_error("block_on called on a runtime worker thread");
  t_current = rt;
}

Runtime::BlockOnScope::~BlockOnScope() { t_current = previous_; }

void Runtime::start_task(std::shared_ptr<detail::TaskStateBase> state, asio::awaitable<void> body) {
  auto strand = asio::make_strand(impl_->io);
  state->runtime = this;
  state->executor = strand;
  bool abort_now;
  {
    common::MutexLock lock(impl_->tasks_mu);
    impl_->tasks.emplace(state.get(), state);
    abort_now = impl_->shutting_down;
  }
  // Posted, not dispatched: co_spawn on a fresh strand from a worker thread
  // would run the body inline, inside the caller's locks.
  asio::post(strand, [strand, state, body = std::move(body)]() mutable {
    // The signal lives in state, and the completion handler holds state, so the slot stays valid
    // until the body ends.
    auto slot = state->signal.slot();
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                     detail::TaskStateBase::on_done(state, std::move(e));
                   }));
  });
  if (abort_now) detail::TaskStateBase::request_abort(state);
}

void Runtime::task_ended(detail::TaskStateBase* state) {
  common::MutexLock lock(impl_->tasks_mu);
  impl_->tasks.erase(state);
  // Notified under the lock: the destructor may free tasks_cv once it sees
  // the map empty.
  if (impl_->shutting_down && impl_->tasks.empty()) impl_->tasks_cv.notify_all();
}

void Runtime::submit_blocking(std::move_only_function<void()> job, std::move_only_function<void()> rejected) {
  // rejected runs on the calling thread and finishes the job with an error, so the awaiting task
  // does not wait forever.
  if (!impl_->pool->submit(job)) rejected();
}

Runtime& current_runtime() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("no runtime is current on this thread");
  return *rt;
}

}  // namespace nimbra::common::rt
