// Where one segment of one block starts inside a registered KV layer.
//
// segment_offset(R, block, segment) = block x R.block_stride_bytes +
// segment x R.kv_stride_bytes, checked in this order:
//   segment >= R.segments                 "Segment index out of range"
//   block x block_stride overflows        "Block offset overflow"
//   the sum overflows                     "Combined offset overflow"
//     (the segment product itself wraps modulo 2^64)
//   offset + bytes_per_block > size_bytes "Block {} segment {} exceeds registered
//                                          memory (offset {}, size {}, limit {})"
// The bound is the registered memory size, not num_blocks. Never crashes.
#pragma once

#include <cstdint>

#include "common/src/error/result.h"
#include "core/src/lib/kv_cache_registration.h"

namespace nimbra::core::transfer {

[[nodiscard]] common::TextResult<std::uint64_t> segment_offset(
    const KVCacheRegistration& registration, std::uint64_t block, std::uint64_t segment);

}  // namespace nimbra::core::transfer
