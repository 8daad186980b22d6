/*
 * Compares the host bytes available for one block with the bytes its GPU copy moves, and returns
 * an error text when they fall short. Saves are judged by the sizes in the registration, loads by
 * the segments a cached slot really has. Both follow is_split_layout, which decides whether K and
 * V are measured apart or as one run. No state is kept.
 */
#include "core/src/offload/host_fit.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::core::offload {
namespace {

// Bytes from the first segment on, counting later segments only while each
// continues the previous one in memory.
std::uint64_t contiguous_bytes(const RawBlock& block) {
  const std::span<const Segment> segments = block.segments();
  if (segments.empty()) return 0;
  std::uint64_t bytes = segments[0].len;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    // A segment counts only if it starts where the last one ended: 1000 bytes at address 4096 must
    // be followed by one at 5096.
    if (segments[i].ptr != segments[i - 1].ptr + segments[i - 1].len) break;
    bytes = saturating_add(bytes, segments[i].len);
  }
  return bytes;
}

std::uint64_t saturating_twice(std::uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : 2 * v; }

}  // namespace

common::TextStatus check_save_host_sizes(const KVCacheRegistration& r) {
  const bool split = is_split_layout(r);
  // Both halves must also fit the block: segments of 1024 in a block of 1536 leave only 768 each.
  const std::uint64_t have = split ? std::min(r.host_segment_bytes, r.host_block_bytes / 2) : r.host_block_bytes;
  const std::uint64_t need = split ? r.bytes_per_block : r.block_size_bytes;
  if (have < need) {
    return std::unexpected(fmt::format("host {} of {} bytes is shorter than the {} bytes its copy needs",
                                       split ? "segment" : "block", have, need));
  }
  return {};
}

common::TextStatus check_load_slot_fits(const RawBlock& slot, const KVCacheRegistration& r, std::string_view layer,
                                        std::uint64_t gpu_block) {
  const std::span<const Segment> segments = slot.segments();
  std::uint64_t have = 0;
  std::uint64_t need = 0;
  if (is_split_layout(r) && segments.size() >= 2) {
    // The shorter segment decides, since K and V each need bytes_per_block.
    have = std::min(segments[0].len, segments[1].len);
    need = r.bytes_per_block;
  } else {
    have = contiguous_bytes(slot);
    need = is_split_layout(r) ? saturating_twice(r.bytes_per_block) : r.block_size_bytes;
  }
  if (have < need) {
    return std::unexpected(
        fmt::format("layer {}: block {} holds {} host bytes where the copy needs {}", layer, gpu_block, have, need));
  }
  return {};
}

}  // namespace nimbra::core::offload
