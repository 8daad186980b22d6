/*
 * Runs the loads and saves of one GPU on two detached threads, each fed by its own unbounded
 * queue. Spawning gives each thread the receiving end of its queue and a readiness promise, then
 * blocks on the matching futures, load first. An initialised thread stays in its task loop until
 * that returns, and then gives up its queue so that further sends are refused. Nothing joins the
 * threads, so what they share is held by reference count. A load is only queued and reports
 * through its completion, while a save is awaited on a one-shot reply.
 */
#include "core/src/gpu_worker/gpu_worker_pool.h"

#include <pthread.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/numa/pin.h"
#include "core/src/gpu_worker/worker_loops.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::gpu_worker";

using common::numa::NumaNode;
using common::rt::mpsc::Receiver;
using ReadyPromise = std::promise<GpuTaskResult>;
using ReadyFuture = std::future<GpuTaskResult>;

// Everything a worker thread is started with.
template <class Task>
struct ThreadStart {
  std::string_view kind;  // "load" or "save"
  std::int32_t device;
  NumaNode numa_node;
  TransferMode mode;
  // Shared ownership, because a detached thread can still be running after spawn() has returned.
  std::shared_ptr<const GpuWorkerEnv> env;
  Receiver<Task> queue;
  // If this is destroyed without a value, the future throws a broken-promise error, which
  // wait_worker_ready turns into an EngineError.
  ReadyPromise ready;
};

// The choice is made at compile time because each loop takes its own Receiver type. The queue goes
// in by reference, so the thread body still owns it and can close it after the loop.
template <class Task>
void run_loop(std::int32_t device, Receiver<Task>& queue, gpu_worker::WorkerRuntime runtime,
              const GpuWorkerEnv& env) {
  if constexpr (std::is_same_v<Task, LoadTask>) {
    gpu_worker::load_worker_loop(device, queue, std::move(runtime), env);
  } else {
    gpu_worker::save_worker_loop(device, queue, std::move(runtime), env);
  }
}

template <class Task>
void worker_thread_body(ThreadStart<Task> start) {
  const GpuWorkerEnv& env = *start.env;
  const std::string name = fmt::format("gpu{}-{}", start.device, start.kind);
  // Linux limits a thread name to 15 characters plus the terminator and rejects a longer one
  // outright, so the name is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // An exception leaving a thread function would terminate the whole process, so faults are caught
  // here and both outcomes continue into the closing steps below.
  try {
    // Pinned before the thread's first CUDA call.
    if (!start.numa_node.is_unknown()) {
      if (auto pinned = common::numa::pin_thread_to_numa_node(start.numa_node, env.sys_root);
          !pinned) {
        NIMBRA_WARN("Failed to pin {} worker to {}: {}", start.kind, start.numa_node,
                    pinned.error());
      }
    }
    auto runtime = gpu_worker::init_worker(start.device, start.mode, env);
    if (!runtime) {
      start.ready.set_value(std::unexpected(std::move(runtime).error()));
    } else {
      // Readiness is reported before the loop starts, because the loop does not return while the
      // thread is serving and spawn() is blocked on this promise.
      start.ready.set_value({});
      run_loop<Task>(start.device, start.queue, std::move(*runtime), env);
    }
  } catch (const common::InternalFault&) {
    // The fixed text is already on standard error; only this thread ends.
  } catch (const std::exception& e) {
    fmt::print(stderr, "GPU {} worker of device {} ended by an internal fault: {}\n", start.kind,
               start.device, e.what());
  }
  // Closing the queue makes later submissions fail instead of piling up;
  // a readiness never reported reads as "exited before CUDA initialization".
  { Receiver<Task> closed = std::move(start.queue); }
  common::logging::clear_context();
  // Copied out first, since dropping the last reference to the environment would destroy the
  // callback stored in it.
  const std::function<void()> on_exit = env.on_thread_exit;
  start.env.reset();  // `env` is not used past this line
  // Called after the queue is closed and the environment released, so whoever is notified can rely
  // on both.
  if (on_exit) on_exit();
}

template <class Task>
std::expected<ReadyFuture, EngineError> start_thread(std::string_view kind, std::int32_t device,
                                                     NumaNode numa_node, TransferMode mode,
                                                     const std::shared_ptr<const GpuWorkerEnv>& env,
                                                     Receiver<Task> queue) {
  ReadyPromise ready;
  // The future has to be taken before the promise is moved into the thread's start data.
  ReadyFuture future = ready.get_future();
  try {
    std::thread thread(worker_thread_body<Task>,
                       ThreadStart<Task>{kind, device, numa_node, mode, env, std::move(queue),
                                         std::move(ready)});
    // A std::thread that is still joinable when destroyed terminates the process, so it is
    // detached before it leaves scope.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError::cuda_init(fmt::format(
        "Failed to spawn {} worker: {}", kind, common::os_error_text(e.code().value()))));
  }
  return future;
}

GpuTaskResult wait_worker_ready(std::string_view kind, std::int32_t device, ReadyFuture& ready) {
  try {
    // get() either returns the reported result or throws if the promise was dropped unset. It can
    // be called once per future.
    return ready.get();
  } catch (const std::future_error&) {
    return std::unexpected(EngineError::cuda_init(fmt::format(
        "{} worker exited before CUDA initialization on device {}", kind, device)));
  }
}

// A free coroutine with by-value parameters keeps the sender, device and layers in its own frame,
// so it holds no pointer to the pool. The body does not run, and nothing is queued, until the
// awaitable is awaited.
asio::awaitable<GpuTaskResult> save_and_wait(common::rt::mpsc::UnboundedSender<SaveTask> queue,
                                             std::int32_t device,
                                             std::vector<SaveLayerData> layers) {
  auto channel = common::rt::oneshot::channel<GpuTaskResult>();
  common::rt::oneshot::Receiver<GpuTaskResult> reply = std::move(channel.second);
  SaveTask task{std::move(layers), std::move(channel.first)};
  const bool sent = queue.send(std::move(task)).has_value();
  if (!sent) {
    co_return std::unexpected(
        EngineError::storage(fmt::format("Save worker channel closed for device {}", device)));
  }
  std::optional<GpuTaskResult> result = co_await reply.recv();
  // An empty optional means the worker dropped the reply sender. A save that ran and failed
  // arrives as a value holding an error.
  if (!result) {
    co_return std::unexpected(EngineError::storage(
        fmt::format("Save worker reply channel closed for device {}", device)));
  }
  co_return std::move(*result);
}

}  // namespace

std::expected<GpuWorkerPool, EngineError> GpuWorkerPool::spawn(std::int32_t device,
                                                               NumaNode numa_node,
                                                               TransferMode mode,
                                                               GpuWorkerEnv env) {
  auto shared_env = std::make_shared<const GpuWorkerEnv>(std::move(env));
  auto [load_tx, load_rx] = common::rt::mpsc::unbounded_channel<LoadTask>();
  auto [save_tx, save_rx] = common::rt::mpsc::unbounded_channel<SaveTask>();

  // Both threads are started before either is waited for, so they can initialise at the same time.
  auto load_ready =
      start_thread<LoadTask>("load", device, numa_node, mode, shared_env, std::move(load_rx));
  if (!load_ready) return std::unexpected(std::move(load_ready).error());
  // A refused save thread returns here; dropping load_tx then ends the load thread.
  auto save_ready =
      start_thread<SaveTask>("save", device, numa_node, mode, shared_env, std::move(save_rx));
  if (!save_ready) return std::unexpected(std::move(save_ready).error());

  // If the load thread failed, returning drops both senders. The save thread may still be
  // initialising; it then finds its queue closed and ends without being waited for.
  if (auto ready = wait_worker_ready("load", device, *load_ready); !ready) {
    return std::unexpected(std::move(ready).error());
  }
  if (auto ready = wait_worker_ready("save", device, *save_ready); !ready) {
    return std::unexpected(std::move(ready).error());
  }
  NIMBRA_INFO("GPU worker pool started: device={}, numa_node={}, transfer_mode={}", device,
              numa_node, debug_text(mode));
  return GpuWorkerPool(std::move(load_tx), std::move(save_tx), device);
}

GpuTaskResult GpuWorkerPool::submit_load(LoadTask task) const {
  if (!load_queue_.send(std::move(task))) {
    // The task, and its completion with it, is dropped unsignalled.
    return std::unexpected(
        EngineError::storage(fmt::format("Load worker channel closed for device {}", device_)));
  }
  // Success here means only that the task was queued.
  return {};
}

asio::awaitable<GpuTaskResult> GpuWorkerPool::batch_save(std::vector<SaveLayerData> layers) const {
  return save_and_wait(save_queue_, device_, std::move(layers));
}

}  // namespace nimbra::core
