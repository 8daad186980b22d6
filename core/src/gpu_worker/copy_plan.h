// Turning a task's layers into one list of copies (layer order, then block
// order), with the task's byte count, before anything is queued.
//
// Per layer R (a layer without blocks is skipped): the layer is split when
// R.segments == 2 and R.kv_stride_bytes > R.bytes_per_block, K and V then
// being two copies of bytes_per_block each, K first; otherwise each block is
// one copy of block_size_bytes. GPU offsets come from
// transfer::segment_offset and are checked by device_addr; every failure is
// EngineError::Storage and the first one ends the planning.
//
// Host side of a load block: K is the RawBlock's first segment, V its second
// when it has one, otherwise K + bytes_per_block. A copy may run on from one
// segment into the next only where they are adjacent in memory; a load block
// with fewer bytes than a copy reads from it is refused ("layer {}: block {}
// holds {} host bytes where the copy needs {}"), so a block saved under a
// different layout never makes the GPU read past its pinned memory.
// Host side of a save block: K, and V when its host address is not 0,
// otherwise K + bytes_per_block.
//
// Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/gpu_worker/gpu_tasks.h"
#include "core/src/transfer/copy_op.h"

namespace nimbra::core {

struct CopyPlan {
  std::vector<transfer::CopyOp> copies;
  std::uint64_t bytes = 0;

  void clear() {
    copies.clear();
    bytes = 0;
  }
};

namespace gpu_worker {

// The GPU address of [offset, offset + size) inside the layer, checked in
// this order: "layer {}: GPU copy range overflow: offset={} size={}",
// "layer {}: GPU copy range exceeds registration: offset={} size={}
// registration_size={}", "layer {}: GPU pointer overflow: base=0x{:x}
// offset={}", "layer {}: GPU pointer range overflow: addr=0x{:x} size={}".
[[nodiscard]] std::expected<std::uint64_t, EngineError> device_addr(
    const KVCacheRegistration& registration, std::uint64_t offset, std::uint64_t size,
    std::string_view layer_name);

// Fill `plan` (cleared first); on an error `plan` holds a partial list that
// must not be queued.
[[nodiscard]] GpuTaskResult plan_load_copies(std::span<const LayerLoadData> layers,
                                             CopyPlan& plan);
[[nodiscard]] GpuTaskResult plan_save_copies(std::span<const SaveLayerData> layers,
                                             CopyPlan& plan);

}  // namespace gpu_worker
}  // namespace nimbra::core
