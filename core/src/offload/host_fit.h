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
// of host_block_bytes. The other form is the same with each GPU segment
// padded to the SSD tier's 512 bytes (this server keeps none) or unpadded
// (this server pads); none when padding changes nothing.
inline SlotShape stored_slot_shape(const KVCacheRegistration& r) {
  auto shape = [&r](std::uint64_t segment) {
    const std::uint64_t segments = r.segments == 0 ? 1 : r.segments;
    if (segment > UINT64_MAX / segments) return SlotShape{UINT64_MAX, 0};
    return is_split_layout(r) ? SlotShape{segment, segment} : SlotShape{segments * segment, 0};
  };
  SlotShape own = is_split_layout(r) ? SlotShape{r.host_segment_bytes, r.host_segment_bytes}
                                     : SlotShape{r.host_block_bytes, 0};
  constexpr std::uint64_t kPad = 512;
  const std::uint64_t plain = r.bytes_per_block;
  const std::uint64_t padded = plain > UINT64_MAX - (kPad - 1) ? plain : (plain + kPad - 1) / kPad * kPad;
  const SlotShape other = shape(r.host_segment_bytes == plain ? padded : plain);
  if (other.k_bytes != own.k_bytes || other.v_bytes != own.v_bytes) {
    own.alt_k_bytes = other.k_bytes;
    own.alt_v_bytes = other.v_bytes;
  }
  return own;
}

// "host block of {} bytes is shorter than the {} bytes its copy needs" (or
// "host segment ...").
[[nodiscard]] common::TextStatus check_save_host_sizes(const KVCacheRegistration& r);

// "layer {}: block {} holds {} host bytes where the copy needs {}".
[[nodiscard]] common::TextStatus check_load_slot_fits(const RawBlock& slot, const KVCacheRegistration& r,
                                                      std::string_view layer, std::uint64_t gpu_block);

}  // namespace nimbra::core::offload
