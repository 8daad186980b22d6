/*
 * Turns queued load and save tasks into copies on a GPU stream and hands each outcome back. Both
 * loops follow the same path: pop a task, plan its layers into a CopyPlan, let run_copies submit
 * the copies and wait for them, then report. The plan object lives outside the loop and is passed
 * to the planner again for each task, so its contents belong to the current task alone. A planning
 * error skips run_copies, which means that nothing was queued and no drain is needed.
 */
#include "core/src/gpu_worker/worker_loops.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/driver_handle.h"
#include "core/src/gpu_worker/copy_plan.h"

namespace nimbra::core::gpu_worker {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::gpu_worker";

using cuda::CUDA_SUCCESS;
using cuda::CUresult;
using Clock = std::chrono::steady_clock;

enum class Direction : std::uint8_t { kLoad, kSave };

std::string debug_of(const cuda::DriverApi& api, CUresult r) {
  return cuda::DriverError::from(api, r).debug_text();
}

// After a failure some of the task's copies may still be queued or running:
// wait for the stream to drain before anyone releases the task's buffers.
// A stream that cannot be synchronised belongs to a context that has failed
// for good, whose queued work no longer runs.
void drain_stream(std::int32_t device, const WorkerRuntime& rt, const cuda::DriverApi& api) {
  // A failure here is only logged, so the caller still returns the error that made the task fail.
  if (const CUresult r = api.cuStreamSynchronize(rt.stream->get()); r != CUDA_SUCCESS) {
    NIMBRA_ERROR("Failed to synchronize the stream after a failed task: device={} error={}",
                 device, debug_of(api, r));
  }
}

// Queues the copies, then records one event and waits for it.
GpuTaskResult run_copies(std::int32_t device, Direction direction, const CopyPlan& plan,
                         WorkerRuntime& rt, const cuda::DriverApi& api) {
  const cuda::CUstream stream = rt.stream->get();
  const common::TextStatus queued = direction == Direction::kLoad
                                        ? rt.backend->h2d(plan.copies, stream)
                                        : rt.backend->d2h(plan.copies, stream);
  if (!queued) {
    drain_stream(device, rt, api);
    return std::unexpected(EngineError::storage(queued.error()));
  }
  cuda::OwnedEvent event(api);  // destroyed on every path
  CUresult r = api.cuEventCreate(event.out(), cuda::CU_EVENT_DISABLE_TIMING);
  // The event goes behind the copies on the same stream, so its completion means that they have
  // finished. If creation failed, the record is skipped and r keeps the creation error for the
  // shared branch below.
  if (r == CUDA_SUCCESS) r = api.cuEventRecord(event.get(), stream);
  if (r != CUDA_SUCCESS) {
    // The copies are already queued but no event marks their end, so the stream itself has to be
    // waited on.
    drain_stream(device, rt, api);
    return std::unexpected(
        EngineError::storage(fmt::format("Failed to record event: {}", debug_of(api, r))));
  }
  r = api.cuEventSynchronize(event.get());
  if (r != CUDA_SUCCESS) {
    drain_stream(device, rt, api);
    return std::unexpected(
        EngineError::storage(fmt::format("Failed to synchronize: {}", debug_of(api, r))));
  }
  return {};
}

struct Timing {
  double seconds = 0;
  double gbps = 0;
};

// Bandwidth is in units of 1e9 bytes per second: 2,000,000,000 bytes in 0.5 s give 2 / 0.5 = 4.0.
// An interval of zero yields 0.0 instead of a division by zero.
Timing timing_since(Clock::time_point start, std::uint64_t bytes) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Timing{seconds, seconds > 0 ? static_cast<double>(bytes) / 1e9 / seconds : 0.0};
}

}  // namespace

void load_worker_loop(std::int32_t device, common::rt::mpsc::Receiver<LoadTask>& queue,
                      WorkerRuntime runtime, const GpuWorkerEnv& env) {
  const cuda::DriverApi& api = *env.driver;
  CopyPlan plan;
  for (;;) {
    std::optional<LoadTask> task = queue.recv_blocking();
    if (!task) {
      NIMBRA_INFO("Load worker shutting down: device={}", device);
      return;
    }
    // Taken before planning, so duration and bandwidth include the planning time but not the wait
    // in the queue.
    const Clock::time_point start = Clock::now();
    // Looks at the first layer alone: 3 layers of 8 blocks log blocks=8, whereas the save loop
    // would log 24.
    const std::size_t first_blocks = task->layers.empty() ? 0 : task->layers[0].blocks.size();

    GpuTaskResult result = plan_load_copies(task->layers, plan);
    if (result) result = run_copies(device, Direction::kLoad, plan, runtime, api);

    if (result) {
      const Timing t = timing_since(start, plan.bytes);
      // A load whose first layer is empty is still logged and signalled as completed, but adds no
      // sample to the metrics.
      if (first_blocks > 0) {
        env.metrics->load_bytes.add(plan.bytes);
        env.metrics->load_duration.record(t.seconds);
      }
      NIMBRA_INFO(
          "Load task completed: layers={} blocks={} copies={} bytes={} elapsed_ms={:.2} "
          "bandwidth_gbps={:.2} backend={}",
          task->layers.size(), first_blocks, plan.copies.size(), plan.bytes, t.seconds * 1000,
          t.gbps, runtime.backend->name());
    } else {
      NIMBRA_ERROR("Load task failed: device={} error={}", device, result.error().debug_text());
      env.metrics->load_failures.add(1);
    }
    std::move(task->completion).signal(result);
    task.reset();  // only now are the RawBlock handles released
  }
}

void save_worker_loop(std::int32_t device, common::rt::mpsc::Receiver<SaveTask>& queue,
                      WorkerRuntime runtime, const GpuWorkerEnv& env) {
  const cuda::DriverApi& api = *env.driver;
  CopyPlan plan;
  for (;;) {
    std::optional<SaveTask> task = queue.recv_blocking();
    if (!task) {
      NIMBRA_INFO("Save worker shutting down: device={}", device);
      return;
    }
    const Clock::time_point start = Clock::now();
    std::size_t total_blocks = 0;
    for (const SaveLayerData& layer : task->layers) total_blocks += layer.blocks.size();

    GpuTaskResult result = plan_save_copies(task->layers, plan);
    if (result) result = run_copies(device, Direction::kSave, plan, runtime, api);

    // A failed save is not logged here; its error travels in the reply.
    if (result) {
      const Timing t = timing_since(start, plan.bytes);
      NIMBRA_DEBUG(
          "Save task completed: layers={} blocks={} copies={} bytes={} elapsed_ms={:.2} "
          "bandwidth_gbps={:.2} backend={}",
          task->layers.size(), total_blocks, plan.copies.size(), plan.bytes, t.seconds * 1000,
          t.gbps, runtime.backend->name());
    }
    (void)std::move(task->reply).send(std::move(result));
  }
}

}  // namespace nimbra::core::gpu_worker
