// GpuWorkerPool: the load and save worker threads of one GPU of one instance.
//
// spawn() starts two detached OS threads, "gpu{}-load" then "gpu{}-save"
// (the device id), each of which pins itself to the GPU's NUMA node when the
// node is known (a failure is logged at warn and the thread runs unpinned),
// initialises CUDA (worker_runtime.h) and reports readiness. spawn() blocks
// until the load thread has reported (its error is returned at once) and then
// the save thread; failures are EngineError::CudaInit. Call it from a thread
// that may block (not an asynchronous-runtime worker).
//
// The pool owns only the sending ends of the two unbounded task queues. Each
// thread runs its tasks one after another in queue order (worker_loops.h) and
// ends by itself once the pool is dropped and its queue drained. A thread
// that ends early (failed initialisation, internal fault) closes its queue,
// so later submissions fail: "Load worker channel closed for device {}",
// "Save worker channel closed for device {}".
//
// Thread safety: submit_load and batch_save may be called from any thread or
// task concurrently. Move-only.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/numa/numa_node.h"
#include "common/src/runtime/mpsc.h"
#include "core/src/gpu_worker/gpu_tasks.h"
#include "core/src/gpu_worker/worker_runtime.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::core {

class GpuWorkerPool {
 public:
  [[nodiscard]] static std::expected<GpuWorkerPool, EngineError> spawn(
      std::int32_t device, common::numa::NumaNode numa_node, TransferMode mode,
      GpuWorkerEnv env = GpuWorkerEnv::process());

  // A pool over queues that the caller serves itself, for stand-in workers in
  // tests of the code above the pool. No thread is started.
  static GpuWorkerPool with_queues(common::rt::mpsc::UnboundedSender<LoadTask> load,
                                   common::rt::mpsc::UnboundedSender<SaveTask> save,
                                   std::int32_t device) {
    return GpuWorkerPool(std::move(load), std::move(save), device);
  }

  GpuWorkerPool(GpuWorkerPool&&) noexcept = default;
  GpuWorkerPool& operator=(GpuWorkerPool&&) noexcept = default;
  GpuWorkerPool(const GpuWorkerPool&) = delete;
  GpuWorkerPool& operator=(const GpuWorkerPool&) = delete;

  // Queues a load without waiting. When the load thread has ended the task is
  // dropped unsignalled and the result is Storage "Load worker channel closed
  // for device {}".
  [[nodiscard]] GpuTaskResult submit_load(LoadTask task) const;

  // Queues a save and awaits the worker's result. Errors: Storage "Save
  // worker channel closed for device {}", "Save worker reply channel closed
  // for device {}", or the worker's error unchanged. The awaiting task may
  // outlive the pool; the save still runs if the caller stops waiting.
  [[nodiscard]] asio::awaitable<GpuTaskResult> batch_save(std::vector<SaveLayerData> layers) const;

  std::int32_t device() const { return device_; }

 private:
  GpuWorkerPool(common::rt::mpsc::UnboundedSender<LoadTask> load,
                common::rt::mpsc::UnboundedSender<SaveTask> save, std::int32_t device)
      : load_queue_(std::move(load)), save_queue_(std::move(save)), device_(device) {}

  common::rt::mpsc::UnboundedSender<LoadTask> load_queue_;
  common::rt::mpsc::UnboundedSender<SaveTask> save_queue_;
  std::int32_t device_;
};

}  // namespace nimbra::core
