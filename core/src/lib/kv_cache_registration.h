// KVCacheRegistration: the layout of one registered KV layer on one GPU.
//
// Segment s of block b occupies bytes_per_block bytes at
//   data_ptr + b * block_stride_bytes + s * kv_stride_bytes
// on the GPU, and host_segment_bytes (host_block_bytes per block) in pinned
// host memory. The registration batch adds block strides and the SSD padding
// of the host fields; new() gives the plain layout.
//
// A plain value, copied freely.
#pragma once

#include <cstdint>

#include "common/src/error/result.h"

namespace nimbra::core {

struct KVCacheRegistration {
  std::uint64_t data_ptr = 0;            // GPU address of the layer's KV tensor
  std::uint64_t size_bytes = 0;          // registered GPU bytes
  std::uint64_t num_blocks = 0;
  std::uint64_t bytes_per_block = 0;     // one segment of one block on the GPU
  std::uint64_t block_stride_bytes = 0;  // block start to next block start
  std::uint64_t block_size_bytes = 0;    // bytes_per_block x segments
  std::uint64_t kv_stride_bytes = 0;     // segment 0 to segment 1 (K to V)
  std::uint64_t segments = 0;            // 1: K and V in one piece; 2: apart
  std::uint64_t host_segment_bytes = 0;  // one segment in pinned host memory
  std::uint64_t host_block_bytes = 0;    // segments x host_segment_bytes

  // The unpadded layout with block stride = bytes per block. Errors, first
  // failing check wins: "data_ptr must not be null", "size_bytes must be > 0",
  // "bytes_per_block, num_blocks, and segments must be non-zero",
  // "kv_stride_bytes must be > 0 when segments > 1", "block_size_bytes
  // overflow", then those of check_layout_bounds.
  [[nodiscard]] static common::TextResult<KVCacheRegistration> create(
      std::uint64_t data_ptr, std::uint64_t size_bytes, std::uint64_t num_blocks,
      std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes, std::uint64_t segments);

  // (num_blocks - 1) x block_stride + (segments - 1) x kv_stride +
  // bytes_per_block must fit 64 bits at every step ("memory layout overflow",
  // "memory layout end overflow") and not exceed size_bytes ("registered
  // memory too small: need {} bytes, got {}"). A count of 0 contributes no
  // stride.
  [[nodiscard]] static common::TextStatus check_layout_bounds(
      std::uint64_t num_blocks, std::uint64_t block_stride_bytes, std::uint64_t bytes_per_block,
      std::uint64_t kv_stride_bytes, std::uint64_t segments, std::uint64_t size_bytes);
};

}  // namespace nimbra::core
