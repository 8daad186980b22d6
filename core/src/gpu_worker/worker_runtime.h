// What one GPU worker thread owns once initialised, and how it gets there.
//
// init_worker(device, mode, env) runs on the worker thread itself, after any
// NUMA pinning: cuInit, the device, its primary context retained and made
// current, whether the device supports stream-ordered allocation; a
// non-blocking stream; the thread's diagnostic key "device_id"; the transfer
// backend for `mode`. Errors (EngineError::CudaInit): "Failed to create CUDA
// context: {}", "Failed to create CUDA stream: {}" (driver error, debug form),
// "kernel backend init failed: {}" (the backend's text).
//
// WorkerRuntime owns, in this order, the stream (which keeps the primary
// context retained) and the backend. Dropping it drops the backend first,
// then destroys the stream and releases the primary context. It lives on
// its worker thread and is never shared.
//
// GpuWorkerEnv: the seams of a worker thread (function tables, the sysfs root
// used for pinning, the metrics registry, and a hook run as the thread's last
// act). process() is what the server uses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/src/cuda/driver_api.h"
#include "core/src/cuda/nvrtc_api.h"
#include "core/src/lib/engine_error.h"
#include "core/src/lib/transfer_mode.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/transfer/transfer_backend.h"

namespace nimbra::core {

struct GpuWorkerEnv {
  const cuda::DriverApi* driver = nullptr;
  const cuda::NvrtcApi* nvrtc = nullptr;
  std::filesystem::path sys_root = "/sys";
  const metrics::CoreMetrics* metrics = nullptr;
  // Called by each worker thread as the very last thing it does (tests wait
  // on it); empty in the server.
  std::function<void()> on_thread_exit;

  // The process-wide driver and NVRTC tables, /sys and core_metrics().
  static GpuWorkerEnv process();
};

namespace gpu_worker {

// The device's primary context, retained while this object lives.
class PrimaryContext {
 public:
  PrimaryContext(const cuda::DriverApi& api, cuda::CUdevice device, cuda::CUcontext context)
      : api_(api), device_(device), context_(context) {}
  ~PrimaryContext();
  PrimaryContext(const PrimaryContext&) = delete;
  PrimaryContext& operator=(const PrimaryContext&) = delete;

  cuda::CUcontext get() const { return context_; }
  cuda::CUdevice device() const { return device_; }

 private:
  const cuda::DriverApi& api_;
  const cuda::CUdevice device_;
  const cuda::CUcontext context_;
};

// Retains the primary context of CUDA device `device_id` (cuInit,
// cuDeviceGet, cuDevicePrimaryCtxRetain): the one place where the engine
// takes a context. On failure, the result of the driver call that failed.
[[nodiscard]] std::expected<std::shared_ptr<PrimaryContext>, cuda::CUresult> retain_primary_context(
    const cuda::DriverApi& api, std::int32_t device_id);

// A stream of the primary context; shared, and keeps the context retained.
class WorkerStream {
 public:
  WorkerStream(const cuda::DriverApi& api, std::shared_ptr<PrimaryContext> context,
               cuda::CUstream stream)
      : api_(api), context_(std::move(context)), stream_(stream) {}
  ~WorkerStream();
  WorkerStream(const WorkerStream&) = delete;
  WorkerStream& operator=(const WorkerStream&) = delete;

  cuda::CUstream get() const { return stream_; }
  const PrimaryContext& context() const { return *context_; }

 private:
  const cuda::DriverApi& api_;
  std::shared_ptr<PrimaryContext> context_;  // released after the stream is destroyed
  const cuda::CUstream stream_;
};

struct WorkerRuntime {
  std::shared_ptr<WorkerStream> stream;
  std::unique_ptr<transfer::TransferBackend> backend;  // declared last: dropped first

  WorkerRuntime(std::shared_ptr<WorkerStream> s, std::unique_ptr<transfer::TransferBackend> b)
      : stream(std::move(s)), backend(std::move(b)) {}
  WorkerRuntime(WorkerRuntime&&) noexcept = default;
  WorkerRuntime& operator=(WorkerRuntime&&) noexcept = default;
  ~WorkerRuntime();
};

[[nodiscard]] std::expected<WorkerRuntime, EngineError> init_worker(std::int32_t device,
                                                                    TransferMode mode,
                                                                    const GpuWorkerEnv& env);

}  // namespace gpu_worker
}  // namespace nimbra::core
