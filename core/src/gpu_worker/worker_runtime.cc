/*
 * Brings up and tears down the CUDA state of a GPU worker thread. init_worker retains the primary
 * context, makes it current, creates a stream and builds the backend for the requested mode, then
 * returns stream and backend as a WorkerRuntime. Ownership is chained, with the stream holding a
 * shared reference to the context, so an early return unwinds whatever was acquired up to that
 * point. Destructors have no way to return an error, so failed driver calls there end up as
 * warnings.
 */
#include "core/src/gpu_worker/worker_runtime.h"

#include <string>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/transfer/kernel_backend.h"
#include "core/src/transfer/memcpy_backend.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::gpu_worker";

using cuda::CUDA_SUCCESS;
using cuda::CUresult;

}  // namespace

// sys_root keeps its default and on_thread_exit stays empty; a caller that needs an exit hook sets
// it on the returned value.
GpuWorkerEnv GpuWorkerEnv::process() {
  GpuWorkerEnv env;
  env.driver = &cuda::DriverApi::process();
  env.nvrtc = &cuda::NvrtcApi::process();
  env.metrics = &metrics::core_metrics();
  return env;
}

namespace gpu_worker {

// Gives back one retain. The driver counts retains, so the context stays alive while another
// holder in the process has its own.
PrimaryContext::~PrimaryContext() {
  if (const CUresult r = api_.cuDevicePrimaryCtxRelease_v2(device_); r != CUDA_SUCCESS) {
    NIMBRA_WARN("Failed to release the primary context of device {}: {}", device_,
                cuda::DriverError::from(api_, r).debug_text());
  }
}

std::expected<std::shared_ptr<PrimaryContext>, CUresult> retain_primary_context(const cuda::DriverApi& api,
                                                                                std::int32_t device_id) {
  if (const CUresult r = api.cuInit(0); r != CUDA_SUCCESS) return std::unexpected(r);
  cuda::CUdevice device = 0;
  if (const CUresult r = api.cuDeviceGet(&device, device_id); r != CUDA_SUCCESS) return std::unexpected(r);
  cuda::CUcontext context = nullptr;
  if (const CUresult r = api.cuDevicePrimaryCtxRetain(&context, device); r != CUDA_SUCCESS) {
    return std::unexpected(r);
  }
  // Wrapped only after the retain has succeeded, because the destructor releases unconditionally
  // and must be matched by exactly one retain.
  return std::make_shared<PrimaryContext>(api, device, context);
}

WorkerStream::~WorkerStream() {
  if (const CUresult r = api_.cuStreamDestroy_v2(stream_); r != CUDA_SUCCESS) {
    NIMBRA_WARN("Failed to destroy a worker stream: {}",
                cuda::DriverError::from(api_, r).debug_text());
  }
}

// In a moved-from runtime both pointers are null, so the two resets do nothing.
WorkerRuntime::~WorkerRuntime() {
  backend.reset();  // may free device memory: while the context is still retained
  stream.reset();
}

std::expected<WorkerRuntime, EngineError> init_worker(std::int32_t device, TransferMode mode,
                                                      const GpuWorkerEnv& env) {
  const cuda::DriverApi& api = *env.driver;
  auto context_error = [&api](CUresult r) {
    return std::unexpected(EngineError::cuda_init(fmt::format(
        "Failed to create CUDA context: {}", cuda::DriverError::from(api, r).debug_text())));
  };

  auto retained = retain_primary_context(api, device);
  if (!retained) return context_error(retained.error());
  std::shared_ptr<PrimaryContext> context = std::move(*retained);
  const cuda::CUdevice dev = context->device();
  // Copied out now because context is moved into the stream below, while the kernel backend still
  // needs the raw handle after that.
  const cuda::CUcontext raw_context = context->get();
  int memory_pools = 0;
  if (const CUresult r = api.cuDeviceGetAttribute(
          &memory_pools, cuda::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, dev);
      r != CUDA_SUCCESS) {
    return context_error(r);
  }
  // The current context is a per-thread setting in CUDA, so this has to run on the thread that
  // will submit the copies. The stream created next belongs to this context.
  if (const CUresult r = api.cuCtxSetCurrent(raw_context); r != CUDA_SUCCESS) {
    return context_error(r);
  }

  cuda::CUstream raw_stream = nullptr;
  if (const CUresult r = api.cuStreamCreate(&raw_stream, cuda::CU_STREAM_NON_BLOCKING);
      r != CUDA_SUCCESS) {
    return std::unexpected(EngineError::cuda_init(fmt::format(
        "Failed to create CUDA stream: {}", cuda::DriverError::from(api, r).debug_text())));
  }
  auto stream = std::make_shared<WorkerStream>(api, std::move(context), raw_stream);

  common::logging::set_context("device_id", std::to_string(device));

  std::unique_ptr<transfer::TransferBackend> backend;
  switch (mode) {
    case TransferMode::kKernel: {
      auto kernel = transfer::KernelBackend::create(raw_context, memory_pools != 0, api, *env.nvrtc);
      if (!kernel) {
        return std::unexpected(
            EngineError::cuda_init(fmt::format("kernel backend init failed: {}", kernel.error())));
      }
      backend = std::move(*kernel);
      break;
    }
    case TransferMode::kDirect:
      backend = std::make_unique<transfer::MemcpyBackend>(api);
      break;
  }
  NIMBRA_INFO("GPU worker initialized: device={} backend={}", device, backend->name());
  return WorkerRuntime(std::move(stream), std::move(backend));
}

}  // namespace gpu_worker
}  // namespace nimbra::core
