// BlockLayout: what each slot of a block holds when an instance saves it, in
// slot order (slot = layer id x tp_size + tp rank), so that a block from
// elsewhere (a peer's answer) can be checked before it is read: a block whose
// slots differ from its loader's layout could not be loaded, and would only
// take room in the cache.
//
// A layer split on the GPU (K and V apart) keeps each slot as two segments, K
// then V, of its host segment size; any other layer keeps one segment of its
// host block size and no V segment (offload::stored_slot_shape).
//
// Thread safety: immutable once built; shared by reference count between a
// query and its prefetch task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace nimbra::core {

struct SlotShape {
  std::uint64_t k_bytes = 0;  // the first (or only) segment
  std::uint64_t v_bytes = 0;  // the V segment; 0: the slot has none
  friend bool operator==(const SlotShape&, const SlotShape&) = default;
};

struct BlockLayout {
  std::vector<SlotShape> slots;

  // Bytes of one block of this layout, saturating at the 64-bit maximum.
  std::uint64_t block_bytes() const {
    std::uint64_t sum = 0;
    for (const SlotShape& s : slots) {
      for (const std::uint64_t part : {s.k_bytes, s.v_bytes}) sum = part > UINT64_MAX - sum ? UINT64_MAX : sum + part;
    }
    return sum;
  }
};

using BlockLayoutRef = std::shared_ptr<const BlockLayout>;

}  // namespace nimbra::core
