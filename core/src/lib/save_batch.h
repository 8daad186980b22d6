// The hand-over of a save from the save path to the insert worker.
//
// LayerAlloc: the pinned buffer(s) of one saved layer. Contiguous holds whole
// blocks back to back; Split holds the K halves of the blocks back to back in
// one allocation and the V halves in another. Holding it keeps the
// allocations reserved.
//
// RawSaveLayer / RawSaveBatch: what the save path hands over: per layer its
// buffers, the block hashes in buffer order, its slot id and the host size of
// one block slot; per batch the namespace, the instance's total slot count and
// the node the buffers were allocated on.
//
// offload::build_insert_entries turns a batch into one entry per distinct
// block: its key and the (slot id, piece) pairs the batch carries for it.
// Each piece takes its own reference on the allocations it points into, so a
// layer buffer returns to its pool only when the batch and every piece cut
// from it are gone.
//
// Thread safety: plain values; the insert worker reads a batch on its thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/numa/numa_node.h"
#include "core/src/block/raw_block.h"
#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core {

class LayerAlloc {
 public:
  struct Contiguous {
    PinnedAllocationRef alloc;
    std::uint64_t host_ptr = 0;
    std::uint64_t device_ptr = 0;
  };
  struct Split {
    PinnedAllocationRef k_alloc;
    PinnedAllocationRef v_alloc;
    std::uint64_t k_host_ptr = 0;
    std::uint64_t k_device_ptr = 0;
    std::uint64_t v_host_ptr = 0;
    std::uint64_t v_device_ptr = 0;
    std::uint64_t segment_size = 0;  // one block's K half (= its V half)
  };

  static LayerAlloc contiguous(PinnedAllocationRef alloc);
  static LayerAlloc split(PinnedAllocationRef k_alloc, PinnedAllocationRef v_alloc, std::uint64_t segment_size);

  const std::variant<Contiguous, Split>& shape() const { return shape_; }

  // The block slot at `index` of `block_size` host bytes. Contiguous: one
  // segment at host_ptr + index x block_size. Split: K and V segments of
  // floor(block_size / 2) bytes at index x segment_size in each allocation.
  // A slot outside its allocation is a broken invariant (internal fault).
  RawBlockRef make_raw_block(std::uint64_t index, std::uint64_t block_size) const;

 private:
  explicit LayerAlloc(std::variant<Contiguous, Split> shape) : shape_(std::move(shape)) {}
  std::variant<Contiguous, Split> shape_;
};

struct RawSaveLayer {
  std::vector<LayerAlloc> allocs;
  std::vector<std::vector<std::uint8_t>> hashes;  // one per saved block, buffer order
  std::uint64_t slot_id = 0;
  std::uint64_t block_size = 0;  // host bytes of one block slot
};

struct RawSaveBatch {
  std::string namespace_;
  std::vector<RawSaveLayer> layers;
  std::uint64_t total_slots = 0;  // the instance's slot count
  common::numa::NumaNode numa_node;
};

using SlotPiece = std::pair<std::uint64_t, RawBlockRef>;  // slot id, piece

struct InsertEntries {
  std::vector<std::pair<common::BlockKey, std::vector<SlotPiece>>> entries;
  std::uint64_t bytes = 0;        // sum of blocks x block_size, saturating
  std::uint64_t block_slots = 0;  // sum of blocks over layers
};

namespace offload {

// One entry per distinct hash. When every layer carries the same hash list
// (the usual case) the entries follow that list without a map; otherwise
// hashes are grouped in first-seen order. Block j of a layer lives in
// allocation j at index 0 when the layer has two or more allocations, else in
// allocation 0 at index j; a block without a buffer (a malformed layer) is
// skipped with an error line.
InsertEntries build_insert_entries(const RawSaveBatch& batch);

}  // namespace offload
}  // namespace nimbra::core
