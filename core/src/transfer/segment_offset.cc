/*
 * Turns a block and segment index into a byte offset from strides held in the registration,
 * returning early with a text at the first check that fails.
 */
#include "core/src/transfer/segment_offset.h"

#include <fmt/format.h>

namespace nimbra::core::transfer {

common::TextResult<std::uint64_t> segment_offset(const KVCacheRegistration& registration,
                                                 std::uint64_t block, std::uint64_t segment) {
  if (segment >= registration.segments) return std::unexpected("Segment index out of range");
  std::uint64_t block_offset = 0;
  if (__builtin_mul_overflow(block, registration.block_stride_bytes, &block_offset)) {
    return std::unexpected("Block offset overflow");
  }
  const std::uint64_t segment_offset = segment * registration.kv_stride_bytes;  // wraps
  std::uint64_t offset = 0;
  // The block product is already known to fit here, so only the sum of the two parts can still
  // overflow.
  if (__builtin_add_overflow(block_offset, segment_offset, &offset)) {
    return std::unexpected("Combined offset overflow");
  }
  // An end past 2^64 is past any registered size too: the sum is compared
  // without wrapping.
  const unsigned __int128 end =
      static_cast<unsigned __int128>(registration.bytes_per_block) + offset;
  // Ending exactly at the limit is allowed: offset 4096 plus 4096 bytes passes in a registration
  // of 8192.
  if (end > registration.size_bytes) {
    return std::unexpected(fmt::format(
        "Block {} segment {} exceeds registered memory (offset {}, size {}, limit {})", block,
        segment, offset, registration.bytes_per_block, registration.size_bytes));
  }
  return offset;
}

}  // namespace nimbra::core::transfer
