// Segment: one contiguous piece of pinned memory inside a PinnedAllocation.
//
// A segment keeps its allocation reserved through a shared handle; one
// allocation may back many segments (a save buffer holds every block of a
// layer), so its units return to the pool only when the last segment cut from
// it is gone.
//
// Thread safety: an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core {

struct Segment {
  std::byte* ptr = nullptr;        // host address of the first byte
  std::uint64_t device_ptr = 0;    // the same byte as the GPU sees it
  PinnedAllocationRef allocation;  // keeps the memory reserved
  std::uint64_t len = 0;           // bytes

  // The piece [host, host + len) of `allocation`; its device address is
  // derived from the allocation's. A range outside the allocation is a broken
  // invariant (internal fault, see PinnedAllocation::device_ptr_for).
  static Segment cut(PinnedAllocationRef allocation, std::byte* host, std::uint64_t len) {
    const std::uint64_t device = allocation->device_ptr_for(host, len);
    return Segment{host, device, std::move(allocation), len};
  }
};

}  // namespace nimbra::core
