// PinnedAllocation: a reserved slice of one pinned pool.
//
// Handed out inside a std::shared_ptr and never copied: every holder (save
// path, blocks and their segments, cache entries, leases, loads, transfer
// locks) shares the one object. When the last handle goes, the destructor
// returns the units to the pool under the pool's mutex, lowers
// nimbra_pool_used_bytes by `size()` and only then lets go of the pool, so a
// pool and its region outlive every slice cut from them.
//
// Invariant: offset() + size() <= the pool's region size; live slices of one
// pool never overlap.
//
// Thread safety: immutable; the bytes it points to are written by whoever
// owns the block at the time (a GPU copy, an SSD read, an RDMA read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/src/allocator/scaled_offset_allocator.h"
#include "core/src/pinned_pool/pinned_memory_pool.h"

namespace nimbra::core {

class PinnedAllocation {
 private:
  struct Token {};

 public:
  // Made by ShardedPinnedPool, which alone can name the token.
  PinnedAllocation(Token, std::shared_ptr<PinnedMemoryPool> pool, ScaledOffsetAllocator::Slice slice);
  ~PinnedAllocation();
  PinnedAllocation(const PinnedAllocation&) = delete;
  PinnedAllocation& operator=(const PinnedAllocation&) = delete;

  std::uint64_t size() const { return size_; }           // whole units, >= the request
  std::uint64_t offset() const { return offset_; }       // bytes into the pool's region
  std::byte* ptr() const { return ptr_; }                // host address
  std::uint64_t device_ptr() const { return device_ptr_; }
  const PinnedMemoryPool& pool() const { return *pool_; }

  // The device address of the host range [host, host + len) inside this
  // slice. A range that starts below ptr() or ends past size() is a broken
  // invariant (internal fault "host pointer is before pinned allocation base"
  // or "mapped device pointer range exceeds pinned allocation").
  std::uint64_t device_ptr_for(const std::byte* host, std::uint64_t len) const;

 private:
  friend class ShardedPinnedPool;

  std::uint64_t size_;
  std::uint64_t offset_;
  std::byte* ptr_;
  std::uint64_t device_ptr_;
  OffsetAllocator::Allocation handle_;
  std::shared_ptr<PinnedMemoryPool> pool_;  // released last, after the units
};

using PinnedAllocationRef = std::shared_ptr<PinnedAllocation>;

}  // namespace nimbra::core
