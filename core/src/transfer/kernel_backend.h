// KernelBackend ("kernel"): every copy of a task moved by one launch of the
// batch-copy kernel (kernel_source.h), which reads and writes the pinned host
// memory through its device-mapped addresses.
//
// create() compiles the kernel with NVRTC, loads the PTX as a module on the
// given context and resolves the kernel; each worker thread does this once
// when it starts. Errors: "nvrtc compile failed: {}", "load_module failed: {}",
// "load_function failed: {}".
//
// A submission builds three 64-bit words per copy (destination, source, size,
// as the device sees them), uploads them into the descriptor buffer and
// launches the kernel, all on the caller's stream. The descriptor buffer is
// absent until the first non-empty submission, replaced by one of exactly
// 3 x n words when n copies do not fit, never shrunk, and freed with the
// backend. Errors: "scratch alloc failed: {}" (the previous buffer stays),
// "descriptor upload failed: {}", "kernel launch failed: {}".
//
// Buffer reuse is safe because the owning worker waits for each task's
// copies (or synchronises its stream after a failure) before it submits the
// next task. See transfer_backend.h for the threading contract.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/cuda/driver_api.h"
#include "core/src/cuda/nvrtc_api.h"
#include "core/src/transfer/transfer_backend.h"

namespace nimbra::core::transfer {

enum class Direction : std::uint8_t { kHostToDevice, kDeviceToHost };

// Threads per block of a launch, and the most blocks a launch uses.
inline constexpr unsigned int kKernelBlockThreads = 256;
inline constexpr unsigned int kKernelMaxGrid = 65'535;

// The launch's grid size for n copies: 1 when the low 32 bits of n are 0,
// otherwise min(low 32 bits of n, 65,535).
unsigned int kernel_grid_size(std::uint64_t copies);

class KernelBackend final : public TransferBackend {
 public:
  // `context` is the worker's (current) primary context; `memory_pools` says
  // whether the device supports stream-ordered allocation.
  [[nodiscard]] static common::TextResult<std::unique_ptr<KernelBackend>> create(
      cuda::CUcontext context, bool memory_pools,
      const cuda::DriverApi& driver = cuda::DriverApi::process(),
      const cuda::NvrtcApi& nvrtc = cuda::NvrtcApi::process());

  ~KernelBackend() override;
  KernelBackend(const KernelBackend&) = delete;
  KernelBackend& operator=(const KernelBackend&) = delete;

  [[nodiscard]] common::TextStatus h2d(std::span<const CopyOp> copies,
                                       cuda::CUstream stream) override {
    return submit(copies, Direction::kHostToDevice, stream);
  }
  [[nodiscard]] common::TextStatus d2h(std::span<const CopyOp> copies,
                                       cuda::CUstream stream) override {
    return submit(copies, Direction::kDeviceToHost, stream);
  }
  std::string_view name() const override { return "kernel"; }

  [[nodiscard]] common::TextStatus submit(std::span<const CopyOp> copies, Direction direction,
                                          cuda::CUstream stream);

  // The descriptor buffer's device address and length in words (0 when absent).
  cuda::CUdeviceptr descriptor_buffer() const { return buffer_; }
  std::uint64_t descriptor_words() const { return buffer_words_; }

 private:
  KernelBackend(const cuda::DriverApi& driver, cuda::CUcontext context, bool memory_pools,
                cuda::CUmodule module, cuda::CUfunction function)
      : driver_(driver),
        context_(context),
        memory_pools_(memory_pools),
        module_(module),
        function_(function) {}

  [[nodiscard]] common::TextStatus ensure_buffer(std::uint64_t words, cuda::CUstream stream);
  void free_buffer(cuda::CUdeviceptr buffer, cuda::CUstream stream) const;

  const cuda::DriverApi& driver_;
  const cuda::CUcontext context_;
  const bool memory_pools_;
  const cuda::CUmodule module_;      // unloaded by the destructor
  const cuda::CUfunction function_;  // nimbo_batch_copy inside module_

  // Touched by the owning worker thread only.
  cuda::CUdeviceptr buffer_ = 0;
  std::uint64_t buffer_words_ = 0;
  std::vector<std::uint64_t> staging_;  // host copy of the descriptors, reused
};

}  // namespace nimbra::core::transfer
