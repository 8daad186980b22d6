// PinnedMemoryPool: one pinned region and the unit-scaled sub-allocator that
// carves it.
//
// Ownership: shared. The sharded pool that made it holds one handle and every
// PinnedAllocation cut from it holds another, so the region outlives every
// slice; the region is released when the last handle goes (and the pool
// capacity metric is lowered then).
//
// Metrics: nimbra_pool_capacity_bytes rises by the allocatable bytes at
// creation and falls at destruction; nimbra_pool_used_bytes follows the
// slices (PinnedAllocation, ShardedPinnedPool). A count above the signed
// 64-bit maximum is not recorded (record_bytes returns false).
//
// Thread safety: all methods may be called concurrently. The sub-allocator is
// guarded by the pool's own mutex, held for one sub-allocator call or one
// report and never while taking another lock: pool mutexes are the innermost
// locks of the storage engine.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "common/src/sync/mutex.h"
#include "core/src/allocator/scaled_offset_allocator.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/pinned_pool/pinned_backing.h"

namespace nimbra::core {

// Adds `sign` x `bytes` to `counter`, unless `bytes` exceeds the signed
// 64-bit maximum (then nothing is recorded and the result is false).
bool record_bytes(const otel::I64UpDownCounter& counter, std::uint64_t bytes, int sign);

// How pools of one allocator get their memory.
struct PoolOptions {
  bool use_hugepages = false;  // huge-page mappings (wins over ssd_enabled)
  bool ssd_enabled = false;    // regular-page mappings instead of CUDA host allocations
  std::uint64_t unit_hint = 0;  // typical block size; 0 = no hint
  std::uint32_t max_records = ScaledOffsetAllocator::kDefaultMaxRecords;
  // Where the pool metrics go; null means metrics::core_metrics().
  const metrics::CoreMetrics* metrics = nullptr;
  // The size asked for all pools together (the server's --pool-size): a
  // region that cannot be made names it and the option; 0 names nothing.
  std::uint64_t asked_pool_size = 0;
};

class PinnedMemoryPool {
 public:
  static constexpr std::uint64_t kMinUnitSize = 512;

  // Fails with "Pinned memory pool size must be greater than zero", with
  // "Failed to allocate pinned memory pool with huge pages: <region error>"
  // (or "... regular pinned memory pool: ...", "... mapped pinned memory
  // pool: ...") followed, when options.asked_pool_size is set, by
  // " (--pool-size <asked> asked[, <size> for this pool]; lower --pool-size
  // to fit this host)", or with "Failed to create memory allocator (...)".
  [[nodiscard]] static common::TextResult<std::shared_ptr<PinnedMemoryPool>> create(
      std::uint64_t size, const PoolOptions& options, common::numa::NumaNode numa,
      PinnedMemorySource& source);

  // The unit for a region of `region_bytes`: the hint (or 512), widened so
  // that the unit count fits 32 bits, rounded up to a multiple of 512.
  static std::uint64_t unit_size_for(std::uint64_t region_bytes, std::uint64_t unit_hint);

  ~PinnedMemoryPool();
  PinnedMemoryPool(const PinnedMemoryPool&) = delete;
  PinnedMemoryPool& operator=(const PinnedMemoryPool&) = delete;

  // One scaled allocation under the mutex: nothing when no region fits,
  // kRequestOverflow when the unit count exceeds 32 bits.
  [[nodiscard]] std::expected<std::optional<ScaledOffsetAllocator::Slice>, AllocatorError> reserve(
      std::uint64_t bytes);
  // Returns a slice's units under the mutex. False for a handle the
  // sub-allocator does not know.
  bool release(OffsetAllocator::Allocation handle) noexcept;

  // Bytes of the largest free region (0 once the record table is exhausted).
  [[nodiscard]] std::uint64_t largest_free_bytes() const;
  struct Usage {
    std::uint64_t used = 0;   // (max_units - free units) x unit size
    std::uint64_t total = 0;  // max_units x unit size
  };
  [[nodiscard]] Usage usage() const;

  std::byte* host_base() const { return backing_->host_ptr(); }
  std::uint64_t device_base() const { return backing_->device_ptr(); }
  std::uint64_t region_size() const { return backing_->size(); }
  std::uint64_t unit_size() const { return unit_size_; }
  std::uint32_t max_units() const { return max_units_; }
  std::uint64_t allocatable_bytes() const { return allocatable_bytes_; }
  common::numa::NumaNode numa() const { return numa_; }
  const metrics::CoreMetrics& metrics() const { return metrics_; }

 private:
  PinnedMemoryPool(std::unique_ptr<PinnedBacking> backing, ScaledOffsetAllocator allocator,
                   common::numa::NumaNode numa, const metrics::CoreMetrics& metrics);

  // Declared first so that it is released last.
  const std::unique_ptr<PinnedBacking> backing_;
  const std::uint64_t unit_size_;
  const std::uint32_t max_units_;
  const std::uint64_t allocatable_bytes_;
  const common::numa::NumaNode numa_;
  const metrics::CoreMetrics& metrics_;
  bool capacity_recorded_ = false;  // set once at creation

  mutable common::Mutex mu_;
  ScaledOffsetAllocator allocator_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::core
