/*
 * Fixes a slice's host and device addresses at construction and returns its units on destruction,
 * while pool_ still keeps the region alive.
 */
#include "core/src/pinned_pool/pinned_allocation.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "common/src/error/fatal.h"

namespace nimbra::core {

// Members initialise in declaration order and pool_ is declared last, so the pool parameter is
// still usable for both base addresses before it is moved from.
PinnedAllocation::PinnedAllocation(Token, std::shared_ptr<PinnedMemoryPool> pool,
                                   ScaledOffsetAllocator::Slice slice)
    : size_(slice.size),
      offset_(slice.offset),
      ptr_(pool->host_base() + slice.offset),
      device_ptr_(pool->device_base() + slice.offset),
      handle_(slice.handle),
      pool_(std::move(pool)) {}

PinnedAllocation::~PinnedAllocation() {
  if (!pool_->release(handle_)) {
    // Cannot happen while slices are only released here; a destructor must
    // not throw, so report it the way other internal faults are reported.
    const std::string line = fmt::format(
        "pinned allocation release failed: offset={} size={}\n", offset_, size_);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  record_bytes(pool_->metrics().pool_used_bytes, size_, -1);
}

std::uint64_t PinnedAllocation::device_ptr_for(const std::byte* host, std::uint64_t len) const {
  const auto base = reinterpret_cast<std::uintptr_t>(ptr_);
  const auto addr = reinterpret_cast<std::uintptr_t>(host);
  if (addr < base) common::internal_fault("host pointer is before pinned allocation base");
  const std::uint64_t delta = addr - base;
  // Subtracting avoids the overflow that delta + len could hit. With size 4096 and delta 4000, len
  // 96 passes and 100 fails; delta 4096 passes only with len 0.
  if (delta > size_ || len > size_ - delta) {
    common::internal_fault("mapped device pointer range exceeds pinned allocation");
  }
  return device_ptr_ + delta;
}

}  // namespace nimbra::core
