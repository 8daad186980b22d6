/*
 * Records where a saved layer lives in pinned memory and regroups a batch from per-layer lists
 * into per-block entries. build_insert_entries asks piece_of for each layer's part of a block,
 * piece_of picks the buffer and index, and make_raw_block turns these into segments that refer to
 * the allocation. If the layers agree on their hashes, position alone joins the pieces; otherwise
 * a map from hash to entry index does.
 */
#include "core/src/lib/save_batch.h"

#include <unordered_map>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/block/sealed_block.h"
#include "core/src/cache/key_hash.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::offload";

std::byte* as_host(std::uint64_t address) { return reinterpret_cast<std::byte*>(address); }

// base + index x stride, or an internal fault when it leaves the address space.
std::uint64_t slot_address(std::uint64_t base, std::uint64_t index, std::uint64_t stride) {
  std::uint64_t offset, address;
  if (__builtin_mul_overflow(index, stride, &offset) || __builtin_add_overflow(base, offset, &address)) {
    common::internal_fault("mapped device pointer range exceeds pinned allocation");
  }
  return address;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

// The addresses are read before the reference is moved into the result; after the move, alloc can
// no longer be used for them.
LayerAlloc LayerAlloc::contiguous(PinnedAllocationRef alloc) {
  Contiguous c;
  c.host_ptr = reinterpret_cast<std::uint64_t>(alloc->ptr());
  c.device_ptr = alloc->device_ptr();
  c.alloc = std::move(alloc);
  return LayerAlloc(std::move(c));
}

LayerAlloc LayerAlloc::split(PinnedAllocationRef k_alloc, PinnedAllocationRef v_alloc,
                             std::uint64_t segment_size) {
  Split s;
  s.k_host_ptr = reinterpret_cast<std::uint64_t>(k_alloc->ptr());
  s.k_device_ptr = k_alloc->device_ptr();
  s.v_host_ptr = reinterpret_cast<std::uint64_t>(v_alloc->ptr());
  s.v_device_ptr = v_alloc->device_ptr();
  s.segment_size = segment_size;
  s.k_alloc = std::move(k_alloc);
  s.v_alloc = std::move(v_alloc);
  return LayerAlloc(std::move(s));
}

RawBlockRef LayerAlloc::make_raw_block(std::uint64_t index, std::uint64_t block_size) const {
  if (const auto* c = std::get_if<Contiguous>(&shape_)) {
    const std::uint64_t host = slot_address(c->host_ptr, index, block_size);
    return std::make_shared<const RawBlock>(Segment::cut(c->alloc, as_host(host), block_size));
  }
  const auto& s = std::get<Split>(shape_);
  // half is the length of each piece while segment_size is the step between blocks, so half must
  // not exceed segment_size or a piece would reach into the next block. With block_size 8192 and
  // segment_size 4096, block 1 takes 4096 bytes at offset 4096 of both allocations.
  const std::uint64_t half = block_size / 2;
  const std::uint64_t k = slot_address(s.k_host_ptr, index, s.segment_size);
  const std::uint64_t v = slot_address(s.v_host_ptr, index, s.segment_size);
  return std::make_shared<const RawBlock>(Segment::cut(s.k_alloc, as_host(k), half),
                                          Segment::cut(s.v_alloc, as_host(v), half));
}

namespace offload {
namespace {

// The piece of block j of `layer`, or null when the layer has no buffer for it.
RawBlockRef piece_of(const RawSaveLayer& layer, std::size_t j) {
  // A blockwise layer with a single block also has one allocation, but then j is 0 and both rules
  // give the same slot.
  if (layer.allocs.size() >= 2) {
    if (j >= layer.allocs.size()) return nullptr;
    return layer.allocs[j].make_raw_block(0, layer.block_size);
  }
  if (layer.allocs.empty()) return nullptr;
  return layer.allocs[0].make_raw_block(j, layer.block_size);
}

// The standard library has no hash for byte vectors. The map still compares whole keys, so a
// collision costs time but never merges two blocks.
struct BytesHash {
  std::size_t operator()(const std::vector<std::uint8_t>& bytes) const {
    return hash_bytes(bytes.data(), bytes.size(), 0x5bd1e995);
  }
};

}  // namespace

InsertEntries build_insert_entries(const RawSaveBatch& batch) {
  InsertEntries out;
  for (const auto& layer : batch.layers) {
    // The totals are taken from the hash lists, before any block is skipped: three hashes with two
    // 512-byte buffers count 3 slots and 1536 bytes, yet give 2 entries.
    out.bytes = saturating_add(out.bytes, saturating_mul(layer.hashes.size(), layer.block_size));
    out.block_slots += layer.hashes.size();
  }
  if (batch.layers.empty()) return out;

  auto missing_buffer = [&](const RawSaveLayer& layer, std::size_t j) {
    NIMBRA_ERROR("insert worker: save layer without a buffer for its block: namespace={} slot={} block={}",
                 common::clipped(batch.namespace_), layer.slot_id, j);
  };

  // front() needs at least one layer, which the early return above ensures.
  const auto& first = batch.layers.front().hashes;
  bool shared = true;
  for (const auto& layer : batch.layers) shared = shared && layer.hashes == first;

  // One entry is made per list position, so this path needs the hashes in the list to be distinct.
  if (shared) {
    out.entries.reserve(first.size());
    for (std::size_t j = 0; j < first.size(); ++j) {
      std::vector<SlotPiece> pieces;
      pieces.reserve(batch.layers.size());
      for (const auto& layer : batch.layers) {
        RawBlockRef piece = piece_of(layer, j);
        if (!piece) {
          missing_buffer(layer, j);
          continue;
        }
        pieces.emplace_back(layer.slot_id, std::move(piece));
      }
      // A block keeps the pieces of the layers that have a buffer; it is dropped only if no layer
      // does.
      if (pieces.empty()) continue;
      out.entries.emplace_back(common::BlockKey{batch.namespace_, first[j]}, std::move(pieces));
    }
    return out;
  }

  std::unordered_map<std::vector<std::uint8_t>, std::size_t, BytesHash> index;
  for (const auto& layer : batch.layers) {
    for (std::size_t j = 0; j < layer.hashes.size(); ++j) {
      RawBlockRef piece = piece_of(layer, j);
      if (!piece) {
        missing_buffer(layer, j);
        continue;
      }
      // The map stores indexes because entries may reallocate as it grows. Lists {1,2} and {2,3}
      // map 1 to 0, 2 to 1 and 3 to 2, and the second layer's piece of 2 joins entry 1. Checking
      // the piece first keeps a hash without a buffer from leaving an empty entry.
      auto [it, fresh] = index.try_emplace(layer.hashes[j], out.entries.size());
      if (fresh) out.entries.emplace_back(common::BlockKey{batch.namespace_, layer.hashes[j]}, std::vector<SlotPiece>{});
      out.entries[it->second].second.emplace_back(layer.slot_id, std::move(piece));
    }
  }
  return out;
}

}  // namespace offload
}  // namespace nimbra::core
