// ScaledOffsetAllocator: an OffsetAllocator counting in units of `unit_size`
// bytes, so that a 32-bit sub-allocator can manage a region of up to
// 2^32 - 1 units. Requests are rounded up to whole units.
//
// Thread safety: none; each pinned pool keeps one behind its own mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/src/allocator/allocator_error.h"
#include "core/src/allocator/offset_allocator.h"

namespace nimbra::core {

class ScaledOffsetAllocator {
 public:
  // Room for live allocations and free regions together.
  static constexpr std::uint32_t kDefaultMaxRecords = 4'000'000;

  // One reserved run, in bytes.
  struct Slice {
    std::uint64_t offset = 0;  // bytes from the start of the region
    std::uint64_t size = 0;    // the request rounded up to whole units
    OffsetAllocator::Allocation handle;
  };

  // Manages floor(capacity_bytes / unit_size) units. Fails with
  // kZeroUnitSize or, when the unit count does not fit 32 bits,
  // kCapacityOverflow.
  [[nodiscard]] static std::expected<ScaledOffsetAllocator, AllocatorError> create(
      std::uint64_t capacity_bytes, std::uint64_t unit_size,
      std::uint32_t max_records = kDefaultMaxRecords);

  // A slice of at least `bytes` bytes; nothing when no free region fits.
  // kRequestOverflow when the unit count does not fit 32 bits. A size that
  // comes back as 0 units is a broken invariant (internal fault).
  [[nodiscard]] std::expected<std::optional<Slice>, AllocatorError> allocate(std::uint64_t bytes);

  // Returns a slice's units; false for a handle that names no live slice.
  bool free(OffsetAllocator::Allocation handle) { return inner_.free(handle); }

  [[nodiscard]] std::uint64_t unit_size() const { return unit_size_; }
  [[nodiscard]] std::uint32_t max_units() const { return max_units_; }
  // Units free in total and in the largest region; both 0 once the record
  // table is exhausted.
  [[nodiscard]] OffsetAllocator::StorageReport storage_report() const {
    return inner_.storage_report();
  }
  [[nodiscard]] std::uint64_t largest_free_bytes() const {
    return std::uint64_t{storage_report().largest_free} * unit_size_;
  }

 private:
  ScaledOffsetAllocator(OffsetAllocator inner, std::uint64_t unit_size, std::uint32_t max_units)
      : inner_(std::move(inner)), unit_size_(unit_size), max_units_(max_units) {}

  OffsetAllocator inner_;
  std::uint64_t unit_size_;
  std::uint32_t max_units_;
};

}  // namespace nimbra::core
