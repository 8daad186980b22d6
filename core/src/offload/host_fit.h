// Whether pinned host memory is large enough for the GPU copies of a layer.
//
// The copy path reads a layer's blocks by its registration: a layer split on
// the GPU (two segments, K-to-V stride above the bytes per block) as K and V
// of bytes_per_block each, any other layer as block_size_bytes in one run.
// Host memory shorter than that would make the GPU read or write past the
// block's pinned memory, so both directions are checked before anything is
// queued:
//  - check_save_host_sizes: the host block (or, split, each host segment) a
//    save allocates per block covers the copy.
//  - check_load_slot_fits: the slot of a cached block covers the copy: for a
//    split layer its two segments (or, with one segment, K and V back to
//    back); otherwise one run, a second segment counting only where it
//    continues the first in memory.
//  - stored_slot_shape: the segments a save of the layer keeps per block
//    slot (what a block fetched from a peer must hold to be loaded here).
//
// Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/src/error/result.h"
#include "core/src/block/block_layout.h"
#include "core/src/block/raw_block.h"
#include "core/src/block/sealed_block.h"
#include "core/src/lib/kv_cache_registration.h"

namespace nimbra::core::offload {

// K and V halves apart on the GPU.
inline bool is_split_layout(const KVCacheRegistration& r) {
  return r.segments == 2 && r.kv_stride_bytes > r.bytes_per_block;
}

// A split layer: K and V of host_segment_bytes each; otherwise one segment
// of host_block_bytes.
inline SlotShape stored_slot_shape(const KVCacheRegistration& r) {
  if (is_split_layout(r)) return SlotShape{r.host_segment_bytes, r.host_segment_bytes};
  return SlotShape{r.host_block_bytes, 0};
}

// "host block of {} bytes is shorter than the {} bytes its copy needs" (or
// "host segment ...").
[[nodiscard]] common::TextStatus check_save_host_sizes(const KVCacheRegistration& r);

// "layer {}: block {} holds {} host bytes where the copy needs {}".
[[nodiscard]] common::TextStatus check_load_slot_fits(const RawBlock& slot, const KVCacheRegistration& r,
                                                      std::string_view layer, std::uint64_t gpu_block);

}  // namespace nimbra::core::offload
