/*
 * Checks the geometry of one layer's GPU memory and fills a registration from it. create refuses
 * zero inputs, computes the size of a whole block, and then lets check_layout_bounds find where
 * the last segment of the last block ends. The products and sums go through overflow-checked
 * helpers, so a wrapped result cannot pass for a small end that fits.
 */
#include "core/src/lib/kv_cache_registration.h"

#include <fmt/format.h>

namespace nimbra::core {
namespace {

// Returns true on overflow, in which case out holds the wrapped product and must not be used.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

}  // namespace

common::TextStatus KVCacheRegistration::check_layout_bounds(std::uint64_t num_blocks,
                                                            std::uint64_t block_stride_bytes,
                                                            std::uint64_t bytes_per_block,
                                                            std::uint64_t kv_stride_bytes,
                                                            std::uint64_t segments,
                                                            std::uint64_t size_bytes) {
  // Without the zero guard, the unsigned 0 - 1 would wrap to UINT64_MAX and make an empty layout
  // look huge.
  const std::uint64_t blocks_before_last = num_blocks == 0 ? 0 : num_blocks - 1;
  const std::uint64_t segments_before_last = segments == 0 ? 0 : segments - 1;
  std::uint64_t block_span, segment_span, start;
  // start is the offset of the last block's last segment. With 4 blocks 100 apart and 2 segments
  // 50 apart it is 300 + 50 = 350; 10-byte segments then end at 360.
  if (mul_overflows(blocks_before_last, block_stride_bytes, block_span) ||
      mul_overflows(segments_before_last, kv_stride_bytes, segment_span) ||
      add_overflows(block_span, segment_span, start)) {
    return std::unexpected(std::string("memory layout overflow"));
  }
  std::uint64_t end;
  if (add_overflows(start, bytes_per_block, end)) {
    return std::unexpected(std::string("memory layout end overflow"));
  }
  // end is exclusive, so a region of exactly end bytes is accepted.
  if (end > size_bytes) {
    return std::unexpected(fmt::format("registered memory too small: need {} bytes, got {}", end, size_bytes));
  }
  return {};
}

common::TextResult<KVCacheRegistration> KVCacheRegistration::create(
    std::uint64_t data_ptr, std::uint64_t size_bytes, std::uint64_t num_blocks,
    std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes, std::uint64_t segments) {
  if (data_ptr == 0) return std::unexpected(std::string("data_ptr must not be null"));
  if (size_bytes == 0) return std::unexpected(std::string("size_bytes must be > 0"));
  if (bytes_per_block == 0 || num_blocks == 0 || segments == 0) {
    return std::unexpected(std::string("bytes_per_block, num_blocks, and segments must be non-zero"));
  }
  if (segments > 1 && kv_stride_bytes == 0) {
    return std::unexpected(std::string("kv_stride_bytes must be > 0 when segments > 1"));
  }
  std::uint64_t block_size;
  if (mul_overflows(bytes_per_block, segments, block_size)) {
    return std::unexpected(std::string("block_size_bytes overflow"));
  }
  // bytes_per_block is passed twice, as stride and as segment length, because this layout packs
  // the blocks without gaps.
  NIMBRA_RETURN_IF_ERROR(check_layout_bounds(num_blocks, bytes_per_block, bytes_per_block, kv_stride_bytes,
                                             segments, size_bytes));
  KVCacheRegistration r;
  r.data_ptr = data_ptr;
  r.size_bytes = size_bytes;
  r.num_blocks = num_blocks;
  r.bytes_per_block = bytes_per_block;
  r.block_stride_bytes = bytes_per_block;
  r.block_size_bytes = block_size;
  r.kv_stride_bytes = kv_stride_bytes;
  r.segments = segments;
  r.host_segment_bytes = bytes_per_block;
  r.host_block_bytes = block_size;
  return r;
}

}  // namespace nimbra::core
