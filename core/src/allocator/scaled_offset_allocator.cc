/*
 * Converts between bytes and the 32-bit units of an inner OffsetAllocator: the region is cut into
 * whole units, a request is rounded up, and the run found is scaled back to 64-bit byte figures.
 * An error means a bad unit size or a count beyond 32 bits, while an empty optional means the
 * inner allocator refused.
 */
#include "core/src/allocator/scaled_offset_allocator.h"

#include <limits>

#include "common/src/error/fatal.h"

namespace nimbra::core {

std::expected<ScaledOffsetAllocator, AllocatorError> ScaledOffsetAllocator::create(
    std::uint64_t capacity_bytes, std::uint64_t unit_size, std::uint32_t max_records) {
  if (unit_size == 0) return std::unexpected(AllocatorError::zero_unit_size());
  const std::uint64_t units = capacity_bytes / unit_size;
  if (units > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(AllocatorError::capacity_overflow(capacity_bytes, unit_size));
  }
  const auto max_units = static_cast<std::uint32_t>(units);
  return ScaledOffsetAllocator(OffsetAllocator(max_units, max_records), unit_size, max_units);
}

std::expected<std::optional<ScaledOffsetAllocator::Slice>, AllocatorError>
ScaledOffsetAllocator::allocate(std::uint64_t bytes) {
  // Dividing before rounding cannot wrap, as adding `unit_size_ - 1` to a huge request could. 513
  // bytes in units of 512 give 1 + 1 = 2.
  const std::uint64_t units = bytes / unit_size_ + (bytes % unit_size_ != 0 ? 1 : 0);
  if (units > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(AllocatorError::request_overflow(bytes, unit_size_));
  }
  const auto handle = inner_.allocate(static_cast<std::uint32_t>(units));
  if (!handle) return std::optional<Slice>();
  const std::uint64_t size = std::uint64_t{inner_.allocation_size(*handle)} * unit_size_;
  if (size == 0) common::internal_fault("allocation_size should always be non-zero");
  return std::optional<Slice>(Slice{std::uint64_t{handle->offset} * unit_size_, size, *handle});
}

}  // namespace nimbra::core
