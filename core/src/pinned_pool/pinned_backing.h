// The memory source seam of the pinned pools.
//
// A PinnedBacking is one region of host memory that the GPUs can reach: its
// host address, the device address of the same bytes, and its length. It is
// owned by exactly one pool and releases the region in its destructor.
//
// A PinnedMemorySource makes regions. The server's source makes pinned,
// device-mapped memory through the CUDA runtime (huge pages, regular pages or
// a CUDA host allocation); HostMemorySource makes plain host memory for tests
// and benchmarks. A failure is reported as the region error's debug form
// (e.g. "ZeroSize", "CudaAllocFailed(cudaErrorMemoryAllocation)"), which the
// pool embeds in its own failure text.
//
// Thread safety: allocate() may be called from several pool-creation threads
// one after another or at once; a backing is immutable after creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"

namespace nimbra::core {

enum class PinnedMemoryKind : std::uint8_t {
  kMmap,           // regular pages, registered as mapped memory
  kCudaHostAlloc,  // a mapped CUDA host allocation
  kHugePages,      // huge pages, registered as mapped memory
};

class PinnedBacking {
 public:
  virtual ~PinnedBacking() = default;
  virtual std::byte* host_ptr() const noexcept = 0;        // never null
  virtual std::uint64_t device_ptr() const noexcept = 0;   // never 0
  virtual std::uint64_t size() const noexcept = 0;         // bytes, after any rounding
};

class PinnedMemorySource {
 public:
  virtual ~PinnedMemorySource() = default;
  // A region of at least `size` bytes. `numa` is the node whose CPUs first
  // touch the pages (UNKNOWN: no placement); kCudaHostAlloc ignores it.
  [[nodiscard]] virtual common::TextResult<std::unique_ptr<PinnedBacking>> allocate(
      std::uint64_t size, PinnedMemoryKind kind, common::numa::NumaNode numa) = 0;
};

}  // namespace nimbra::core
