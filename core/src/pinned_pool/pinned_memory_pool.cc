/*
 * Joins one backing region to one unit allocator and serialises access to the allocator with mu_.
 * create() picks the kind of memory, obtains the region, sizes the units from what was really
 * obtained, builds the allocator and then raises the capacity gauge, which the destructor lowers
 * again. reserve() and release() only move units; the used-bytes gauge is not touched here.
 * Failures in create() come back as text.
 */
#include "core/src/pinned_pool/pinned_memory_pool.h"

#include <limits>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/byte_count.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::pinned_pool";
// A region may be cut into at most this many units, which sets a lower bound on the unit size.
constexpr std::uint64_t kMaxUnits32 = std::numeric_limits<std::uint32_t>::max();

// What follows a region failure: the size asked and the option that sets it,
// and this pool's part of it when the size is split over shards or nodes.
std::string asked_size_note(std::uint64_t region, std::uint64_t asked) {
  // An asked size of 0 means there is nothing to name, so the failure text gets no note. With 4
  // GiB here out of 16 GiB asked, the note gives both sizes; when they are equal, the part for
  // this pool is left out.
  if (asked == 0) return {};
  const std::string part =
      region == asked ? std::string() : fmt::format(", {} for this pool", common::format_bytes(region));
  return fmt::format(" (--pool-size {} asked{}; lower --pool-size to fit this host)", common::format_bytes(asked),
                     part);
}
}  // namespace

// The counter is signed, so a value above the int64 maximum is refused and the counter stays as it
// was. The result tells the caller whether a later opposite update is due.
bool record_bytes(const otel::I64UpDownCounter& counter, std::uint64_t bytes, int sign) {
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  counter.add(sign * static_cast<std::int64_t>(bytes));
  return true;
}

std::uint64_t PinnedMemoryPool::unit_size_for(std::uint64_t region_bytes, std::uint64_t unit_hint) {
  // Rounds the quotient up without an addition that could overflow. For a 4 TiB region, 2^42 /
  // (2^32 - 1) is 1024 with remainder 1024, so the unit must be at least 1025 bytes before it is
  // rounded to a multiple of kMinUnitSize.
  const std::uint64_t need = region_bytes / kMaxUnits32 + (region_bytes % kMaxUnits32 != 0 ? 1 : 0);
  std::uint64_t unit = unit_hint != 0 ? unit_hint : kMinUnitSize;
  unit = std::max(unit, need);
  // A unit above this value has no larger multiple that fits in 64 bits, so it is cut down to this
  // one instead of being rounded up.
  constexpr std::uint64_t kLargestMultiple =
      std::numeric_limits<std::uint64_t>::max() / kMinUnitSize * kMinUnitSize;
  if (unit > kLargestMultiple) return kLargestMultiple;  // an absurd hint: no whole unit fits
  return (unit + kMinUnitSize - 1) / kMinUnitSize * kMinUnitSize;
}

common::TextResult<std::shared_ptr<PinnedMemoryPool>> PinnedMemoryPool::create(
    std::uint64_t size, const PoolOptions& options, common::numa::NumaNode numa,
    PinnedMemorySource& source) {
  if (size == 0) return std::unexpected(std::string("Pinned memory pool size must be greater than zero"));

  PinnedMemoryKind kind;
  std::string_view failure;
  // Huge pages win when both options are set; ssd_enabled matters only without them.
  if (options.use_hugepages) {
    NIMBRA_INFO("Allocating pinned memory pool with huge pages on {}", numa);
    kind = PinnedMemoryKind::kHugePages;
    failure = "Failed to allocate pinned memory pool with huge pages";
  } else if (options.ssd_enabled) {
    NIMBRA_INFO("Allocating pinned memory pool with regular pages on {} (SSD enabled)", numa);
    kind = PinnedMemoryKind::kMmap;
    failure = "Failed to allocate regular pinned memory pool";
  } else {
    NIMBRA_INFO("Allocating pinned memory pool with cudaHostAlloc mapped pages");
    kind = PinnedMemoryKind::kCudaHostAlloc;
    failure = "Failed to allocate mapped pinned memory pool";
  }
  auto backing = source.allocate(size, kind, numa);
  if (!backing) {
    return std::unexpected(
        fmt::format("{}: {}{}", failure, backing.error(), asked_size_note(size, options.asked_pool_size)));
  }

  // The backing may be larger than the request after rounding, so the units and the allocator are
  // sized from its real length.
  const std::uint64_t region = (*backing)->size();
  const std::uint64_t unit = unit_size_for(region, options.unit_hint);
  auto allocator = ScaledOffsetAllocator::create(region, unit, options.max_records);
  // The backing is still owned locally here, so returning releases the region.
  if (!allocator) {
    return std::unexpected(fmt::format("Failed to create memory allocator (size={}, unit={}): {}",
                                       common::format_bytes(region), common::format_bytes(unit),
                                       allocator.error().display_text()));
  }
  const metrics::CoreMetrics& recorder = options.metrics ? *options.metrics : metrics::core_metrics();
  std::shared_ptr<PinnedMemoryPool> pool(
      new PinnedMemoryPool(std::move(*backing), std::move(*allocator), numa, recorder));
  NIMBRA_INFO("Pinned pool: backing_size={}, unit_size={}, max_units={}, allocatable_size={}",
              common::format_bytes(region), common::format_bytes(pool->unit_size_), pool->max_units_,
              common::format_bytes(pool->allocatable_bytes_));
  // The flag records whether the gauge was raised, so the destructor takes back only what was
  // added.
  if (record_bytes(recorder.pool_capacity_bytes, pool->allocatable_bytes_, 1)) {
    pool->capacity_recorded_ = true;
  } else {
    NIMBRA_ERROR(
        "Pinned pool capacity exceeds i64::MAX; skipping capacity metric update: "
        "allocatable_bytes={}",
        pool->allocatable_bytes_);
  }
  return pool;
}

// The unit figures are read from the allocator parameter, which allocator_ then moves from.
// Members initialise in declaration order, so allocator_ has to stay declared after them.
PinnedMemoryPool::PinnedMemoryPool(std::unique_ptr<PinnedBacking> backing,
                                   ScaledOffsetAllocator allocator, common::numa::NumaNode numa,
                                   const metrics::CoreMetrics& metrics)
    : backing_(std::move(backing)),
      unit_size_(allocator.unit_size()),
      max_units_(allocator.max_units()),
      allocatable_bytes_(std::uint64_t{allocator.max_units()} * allocator.unit_size()),
      numa_(numa),
      metrics_(metrics),
      allocator_(std::move(allocator)) {}

PinnedMemoryPool::~PinnedMemoryPool() {
  if (capacity_recorded_) {
    record_bytes(metrics_.pool_capacity_bytes, allocatable_bytes_, -1);
  } else if (allocatable_bytes_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    NIMBRA_ERROR(
        "Pinned pool capacity exceeds i64::MAX; skipping capacity metric cleanup: "
        "allocatable_bytes={}",
        allocatable_bytes_);
  }
}

// Callers have two layers to check: the outer one carries an AllocatorError, and a result without
// an error may still hold no slice.
std::expected<std::optional<ScaledOffsetAllocator::Slice>, AllocatorError> PinnedMemoryPool::reserve(
    std::uint64_t bytes) {
  common::MutexLock lock(mu_);
  return allocator_.allocate(bytes);
}

// Called from PinnedAllocation's destructor, so a refused handle is reported as false rather than
// thrown.
bool PinnedMemoryPool::release(OffsetAllocator::Allocation handle) noexcept {
  common::MutexLock lock(mu_);
  return allocator_.free(handle);
}

std::uint64_t PinnedMemoryPool::largest_free_bytes() const {
  common::MutexLock lock(mu_);
  return allocator_.largest_free_bytes();
}

PinnedMemoryPool::Usage PinnedMemoryPool::usage() const {
  // Only the free count needs the lock; the other figures are set in the constructor. With 1000
  // units of 4096 bytes and 250 free, used is 750 * 4096 = 3072000. The total counts whole units,
  // so a tail of the region too short for a unit is not in it.
  std::uint32_t free_units;
  {
    common::MutexLock lock(mu_);
    free_units = allocator_.storage_report().total_free;
  }
  return {std::uint64_t{max_units_ - free_units} * unit_size_, allocatable_bytes_};
}

}  // namespace nimbra::core
