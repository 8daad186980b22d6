// GpuContext: one GPU of one registered instance: its layer registrations,
// its retained primary CUDA context, its pair of worker threads, the ranks of
// the worker that owns the GPU and the GPU's NUMA node.
//
// Created once by InstanceContext::register_new_gpu and never changed; shared
// by the instance and every operation using it. Dropping the last holder
// closes the worker pool's queues: the threads run what is queued, then end
// (each calling the exit hook it was started with).
//
// GpuWorkersFactory is the seam that starts a GPU's workers; the hook must be
// called by each of the pool's two threads as its last act (stand-in pools in
// tests call it when their stand-in threads end). default_gpu_workers() is
// GpuWorkerPool::spawn with the process environment.
//
// Thread safety: immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/src/numa/numa_node.h"
#include "core/src/gpu_worker/gpu_worker_pool.h"
#include "core/src/gpu_worker/worker_runtime.h"
#include "core/src/lib/engine_error.h"
#include "core/src/lib/kv_cache_registration.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::core {

// Worker threads per GPU pool (load and save).
inline constexpr int kGpuWorkerThreads = 2;

using GpuWorkersFactory = std::function<std::expected<GpuWorkerPool, EngineError>(
    std::int32_t device, common::numa::NumaNode numa_node, TransferMode mode, std::function<void()> on_thread_exit)>;

GpuWorkersFactory default_gpu_workers();

using LayerRegistrations = std::unordered_map<std::string, KVCacheRegistration>;

class GpuContext {
 public:
  GpuContext(LayerRegistrations registrations, std::shared_ptr<gpu_worker::PrimaryContext> cuda_context,
             GpuWorkerPool workers, std::uint64_t tp_rank, std::uint64_t pp_rank, std::int32_t device_id,
             common::numa::NumaNode numa_node)
      : registrations_(std::move(registrations)),
        cuda_context_(std::move(cuda_context)),
        workers_(std::move(workers)),
        tp_rank_(tp_rank),
        pp_rank_(pp_rank),
        device_id_(device_id),
        numa_node_(numa_node) {}

  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // A copy of the layer's registration, or nothing.
  std::optional<KVCacheRegistration> get_registration(std::string_view layer_name) const;

  const LayerRegistrations& registrations() const { return registrations_; }
  const GpuWorkerPool& workers() const { return workers_; }
  std::uint64_t tp_rank() const { return tp_rank_; }
  std::uint64_t pp_rank() const { return pp_rank_; }
  std::int32_t device_id() const { return device_id_; }
  common::numa::NumaNode numa_node() const { return numa_node_; }

 private:
  const LayerRegistrations registrations_;
  // Released after the pool (declared before it): the worker threads hold
  // their own retain, so the context outlives queued copies either way.
  const std::shared_ptr<gpu_worker::PrimaryContext> cuda_context_;
  const GpuWorkerPool workers_;
  const std::uint64_t tp_rank_;
  const std::uint64_t pp_rank_;
  const std::int32_t device_id_;
  const common::numa::NumaNode numa_node_;
};

using GpuContextRef = std::shared_ptr<const GpuContext>;

}  // namespace nimbra::core
