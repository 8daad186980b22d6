/*
 * Carries out a whole batch of copies with one GPU kernel launch. Creation compiles the kernel
 * source to PTX, loads it as a module and looks up its function. Each submission flattens its
 * copies into three words apiece, uploads them to a device buffer and launches the kernel over
 * them. The staging vector and the device buffer are kept between submissions; reusing the buffer
 * relies on stream order, in which a later upload waits for the earlier launch.
 */
#include "core/src/transfer/kernel_backend.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/driver_handle.h"
#include "core/src/transfer/kernel_source.h"
#include "core/src/transfer/nvrtc_compile.h"

namespace nimbra::core::transfer {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::transfer::kernel";

using cuda::CUDA_SUCCESS;
using cuda::CUresult;

std::string debug_of(const cuda::DriverApi& api, CUresult r) {
  return cuda::DriverError::from(api, r).debug_text();
}

}  // namespace

// Gives one block per copy up to kKernelMaxGrid, and at least one, because a launch needs a
// nonzero grid. Only the low 32 bits count, so 2^32 copies would give 1; submit() refuses such
// lists before it gets here.
unsigned int kernel_grid_size(std::uint64_t copies) {
  const auto low = static_cast<std::uint32_t>(copies);
  if (low == 0) return 1;
  return std::min<std::uint32_t>(low, kKernelMaxGrid);
}

// The caller must have the context current, because the driver loads a module into the current
// one. Each failing step returns a text naming that step, and a module already loaded is unloaded
// on the way out.
common::TextResult<std::unique_ptr<KernelBackend>> KernelBackend::create(
    cuda::CUcontext context, bool memory_pools, const cuda::DriverApi& driver,
    const cuda::NvrtcApi& nvrtc) {
  auto ptx = compile_to_ptx(nvrtc, kBatchCopyKernelSource);
  if (!ptx) return std::unexpected(fmt::format("nvrtc compile failed: {}", ptx.error().debug_text()));

  cuda::OwnedModule module(driver);  // unloaded unless the backend takes it
  if (const CUresult r = driver.cuModuleLoadData(module.out(), ptx->c_str()); r != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("load_module failed: {}", debug_of(driver, r)));
  }
  const std::string kernel_name(kBatchCopyKernelName);
  cuda::CUfunction function = nullptr;
  if (const CUresult r = driver.cuModuleGetFunction(&function, module.get(), kernel_name.c_str());
      r != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("load_function failed: {}", debug_of(driver, r)));
  }
  NIMBRA_DEBUG("Batch-copy kernel compiled and loaded ({} bytes of PTX)", ptx->size());
  // release() hands the module to the backend, whose destructor unloads it. The function handle is
  // valid only while that module stays loaded.
  return std::unique_ptr<KernelBackend>(
      new KernelBackend(driver, context, memory_pools, module.release(), function));
}

KernelBackend::~KernelBackend() {
  // The owner drains its stream before dropping the backend, so nothing still
  // reads the buffer; a plain free needs no stream.
  if (buffer_ != 0) {
    // cuMemFree_v2 also accepts memory from cuMemAllocAsync, so both allocation modes can end
    // here.
    if (const CUresult r = driver_.cuMemFree_v2(buffer_); r != CUDA_SUCCESS) {
      NIMBRA_WARN("Failed to free the kernel descriptor buffer: {}", debug_of(driver_, r));
    }
  }
  // Tried even if the free failed; a destructor can only log such errors.
  if (const CUresult r = driver_.cuModuleUnload(module_); r != CUDA_SUCCESS) {
    NIMBRA_WARN("Failed to unload the batch-copy kernel module: {}", debug_of(driver_, r));
  }
}

// With pools the free is queued on the stream, behind launches there that still read the buffer.
void KernelBackend::free_buffer(cuda::CUdeviceptr buffer, cuda::CUstream stream) const {
  const CUresult r = memory_pools_ ? driver_.cuMemFreeAsync(buffer, stream)
                                   : driver_.cuMemFree_v2(buffer);
  if (r != CUDA_SUCCESS) {
    NIMBRA_WARN("Failed to free a kernel descriptor buffer: {}", debug_of(driver_, r));
  }
}

// The buffer only grows. After 100 copies it holds 300 words; 50 copies need 150 and reuse it,
// while 200 need 600 and replace it.
common::TextStatus KernelBackend::ensure_buffer(std::uint64_t words, cuda::CUstream stream) {
  if (buffer_ != 0 && buffer_words_ >= words) return {};
  const std::uint64_t bytes = words * sizeof(std::uint64_t);
  cuda::CUdeviceptr fresh = 0;
  const CUresult alloc = memory_pools_ ? driver_.cuMemAllocAsync(&fresh, bytes, stream)
                                       : driver_.cuMemAlloc_v2(&fresh, bytes);
  if (alloc != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("scratch alloc failed: {}", debug_of(driver_, alloc)));
  }
  if (const CUresult r = driver_.cuMemsetD8Async(fresh, 0, bytes, stream); r != CUDA_SUCCESS) {
    // Only the new allocation is given back; the previous buffer and its recorded size stay
    // usable.
    free_buffer(fresh, stream);
    return std::unexpected(fmt::format("scratch alloc failed: {}", debug_of(driver_, r)));
  }
  // The old buffer goes only once its replacement is ready, so no failure above leaves buffer_
  // dangling.
  if (buffer_ != 0) free_buffer(buffer_, stream);
  buffer_ = fresh;
  buffer_words_ = words;
  return {};
}

common::TextStatus KernelBackend::submit(std::span<const CopyOp> copies, Direction direction,
                                         cuda::CUstream stream) {
  // Returns early because the grid size for zero copies is 1, which would launch a block with no
  // work.
  if (copies.empty()) return {};
  const std::uint64_t n = copies.size();
  // The kernel takes a signed 32-bit count: a larger list would be cut short
  // silently, so it is refused instead.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(
        fmt::format("kernel launch failed: {} copies exceed the {} one launch can take", n,
                    std::numeric_limits<std::int32_t>::max()));
  }

  // clear() keeps the capacity, so batches no larger than an earlier one need no new allocation.
  staging_.clear();
  staging_.reserve(3 * n);
  for (const CopyOp& c : copies) {
    // Each triple is destination, source, size, so the same kernel serves both directions. The
    // host side uses its device-mapped address because the kernel runs on the GPU. Two copies make
    // 6 words, or 48 bytes.
    if (direction == Direction::kHostToDevice) {
      staging_.insert(staging_.end(), {c.gpu_ptr, c.host_device_ptr, c.size});
    } else {
      staging_.insert(staging_.end(), {c.host_device_ptr, c.gpu_ptr, c.size});
    }
  }
  if (auto r = ensure_buffer(3 * n, stream); !r) return r;

  // Pageable source: the driver stages it before returning, so the staging
  // vector may be rewritten by the next submission at once.
  if (const CUresult r = driver_.cuMemcpyHtoDAsync_v2(
          buffer_, staging_.data(), staging_.size() * sizeof(std::uint64_t), stream);
      r != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("descriptor upload failed: {}", debug_of(driver_, r)));
  }

  // The function belongs to a module loaded in this context, so the calling thread must have it
  // current for the launch. It stays current after the call.
  if (const CUresult r = driver_.cuCtxSetCurrent(context_); r != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("kernel launch failed: {}", debug_of(driver_, r)));
  }
  cuda::CUdeviceptr descriptors = buffer_;
  // Cannot overflow, as larger counts were refused above.
  auto count = static_cast<std::int32_t>(n);
  // Holds the addresses of the arguments in the kernel's parameter order. The driver copies the
  // values during the launch call, so these locals need not outlive it.
  void* params[] = {&descriptors, &count};
  if (const CUresult r = driver_.cuLaunchKernel(function_, kernel_grid_size(n), 1, 1,
                                                kKernelBlockThreads, 1, 1, 0, stream, params,
                                                nullptr);
      r != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("kernel launch failed: {}", debug_of(driver_, r)));
  }
  // Success means the work is queued; the bytes have moved only once the stream reaches this
  // point.
  return {};
}

}  // namespace nimbra::core::transfer
