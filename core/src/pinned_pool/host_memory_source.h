// HostMemorySource: regions of plain anonymous host memory standing in for
// pinned memory (tests, benchmarks, hosts without a GPU).
//
// Pages are mapped lazily (MAP_NORESERVE), so a large region costs only the
// pages that are touched. The device address of a region is its host address
// plus `device_offset`, so code that derives device addresses from host
// addresses can be checked. A request of 0 bytes fails with "ZeroSize"; a
// failed mapping with "MmapFailed(<os error>)".
//
// Thread safety: allocate() may run concurrently; it only counts calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/src/pinned_pool/pinned_backing.h"

namespace nimbra::core {

class HostMemorySource final : public PinnedMemorySource {
 public:
  static constexpr std::uint64_t kDefaultDeviceOffset = 1ull << 46;

  explicit HostMemorySource(std::uint64_t device_offset = kDefaultDeviceOffset)
      : device_offset_(device_offset) {}

  [[nodiscard]] common::TextResult<std::unique_ptr<PinnedBacking>> allocate(
      std::uint64_t size, PinnedMemoryKind kind, common::numa::NumaNode numa) override;

  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t device_offset_;
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace nimbra::core
