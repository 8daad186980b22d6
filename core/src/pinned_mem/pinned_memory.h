// One region of pinned, device-mapped host memory.
//
// A region is made once per pool shard at start-up, in one of three ways:
// huge pages or regular pages (an anonymous private mapping, pre-touched in
// parallel by threads on the pool's NUMA node so the kernel places the pages
// there, then registered with the CUDA runtime as mapped memory), or a mapped
// CUDA host allocation. Creation undoes whatever it did before a failure, so
// no partial region is ever handed out. Dropping the region releases it;
// release failures are printed as one line on standard error.
//
// Thread safety: a region is immutable; concurrent users write disjoint
// allocations carved out of it by the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "common/src/numa/numa_node.h"
#include "core/src/cuda/runtime_api.h"
#include "core/src/pinned_pool/pinned_backing.h"

namespace nimbra::core {

// The error of region creation. Only a debug form exists: the variant name,
// with its payload in parentheses where it has one.
class PinnedMemError {
 public:
  enum class Kind : std::uint8_t {
    kMmapFailed,
    kCudaAllocFailed,
    kCudaRegisterFailed,
    kCudaGetDevicePointerFailed,
    kZeroSize,
    kHugePageSizeUnavailable,
  };

  static PinnedMemError mmap_failed(int err);
  static PinnedMemError cuda(Kind kind, const cuda::RuntimeApi& api, cuda::cudaError_t code);
  static PinnedMemError of(Kind kind) { return PinnedMemError(kind, {}); }

  Kind kind() const { return kind_; }
  // "ZeroSize", "MmapFailed(Os { code: 12, ... })",
  // "CudaRegisterFailed(cudaErrorMemoryAllocation)".
  std::string debug_text() const;

 private:
  PinnedMemError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// The default huge page size in bytes from a meminfo file ("Hugepagesize:
// 2048 kB"), or nothing.
std::optional<std::uint64_t> read_hugepage_size_from_proc(
    const std::filesystem::path& meminfo = "/proc/meminfo");

// How parallel pre-touch splits a region: one thread per started GiB, at most
// `parallelism`, each covering `chunk` bytes (the last one possibly fewer).
struct PreTouchPlan {
  std::uint64_t threads;
  std::uint64_t chunk;
};
PreTouchPlan plan_pre_touch(std::uint64_t size, std::uint64_t parallelism);

// Writes one zero byte per page (and the last byte) of [ptr, ptr+size) on
// threads pinned to `numa` (UNKNOWN: unpinned).
void parallel_pre_touch(std::byte* ptr, std::uint64_t size, common::numa::NumaNode numa);

class PinnedMemory final : public PinnedBacking {
 public:
  // kind is kMmap or kHugePages; the huge page size is read from
  // /proc/meminfo once per process (an absent size is cached too).
  [[nodiscard]] static std::expected<std::unique_ptr<PinnedMemory>, PinnedMemError>
  allocate_mmap_register(const cuda::RuntimeApi& api, std::uint64_t size, PinnedMemoryKind kind,
                         common::numa::NumaNode numa);
  [[nodiscard]] static std::expected<std::unique_ptr<PinnedMemory>, PinnedMemError>
  allocate_cuda_host_alloc(const cuda::RuntimeApi& api, std::uint64_t size);

  ~PinnedMemory() override;
  PinnedMemory(const PinnedMemory&) = delete;
  PinnedMemory& operator=(const PinnedMemory&) = delete;

  std::byte* host_ptr() const noexcept override { return ptr_; }
  std::uint64_t device_ptr() const noexcept override { return device_ptr_; }
  std::uint64_t size() const noexcept override { return size_; }
  PinnedMemoryKind kind() const noexcept { return kind_; }

 private:
  PinnedMemory(const cuda::RuntimeApi& api, std::byte* ptr, std::uint64_t device_ptr,
               std::uint64_t size, PinnedMemoryKind kind)
      : api_(api), ptr_(ptr), device_ptr_(device_ptr), size_(size), kind_(kind) {}

  const cuda::RuntimeApi& api_;
  std::byte* ptr_;
  std::uint64_t device_ptr_;
  std::uint64_t size_;
  PinnedMemoryKind kind_;
};

// The server's memory source: regions of PinnedMemory through the CUDA
// runtime. kCudaHostAlloc ignores the node.
class CudaPinnedMemorySource final : public PinnedMemorySource {
 public:
  explicit CudaPinnedMemorySource(const cuda::RuntimeApi& api = cuda::RuntimeApi::process())
      : api_(api) {}
  [[nodiscard]] common::TextResult<std::unique_ptr<PinnedBacking>> allocate(
      std::uint64_t size, PinnedMemoryKind kind, common::numa::NumaNode numa) override;

 private:
  const cuda::RuntimeApi& api_;
};

}  // namespace nimbra::core
