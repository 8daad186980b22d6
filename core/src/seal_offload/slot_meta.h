// SlotMeta: the layout of one slot of a sealed block, as the SSD tier keeps it
// in memory while the slot's bytes lie in a cache file.
//
// The bytes of a block on SSD are its slots in slot order, each slot's
// segments in segment order (K before V), with nothing in between; the list of
// SlotMeta alone therefore says where every segment starts.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/src/block/sealed_block.h"

namespace nimbra::core::backing {

// Segment lengths of one slot. Up to two (one contiguous slot, or K and V)
// are held inline; longer lists spill to the heap.
class SegmentSizes {
 public:
  SegmentSizes() = default;
  SegmentSizes(std::initializer_list<std::uint64_t> sizes) {
    for (std::uint64_t s : sizes) push_back(s);
  }

  void push_back(std::uint64_t size);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const std::uint64_t> view() const {
    return count_ <= kInline ? std::span<const std::uint64_t>(inline_.data(), count_)
                             : std::span<const std::uint64_t>(spill_);
  }
  const std::uint64_t* begin() const { return view().data(); }
  const std::uint64_t* end() const { return view().data() + count_; }
  std::uint64_t operator[](std::size_t i) const { return view()[i]; }

  friend bool operator==(const SegmentSizes& a, const SegmentSizes& b);

 private:
  static constexpr std::size_t kInline = 2;
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> spill_;  // all lengths once there are more than two
  std::size_t count_ = 0;
};

struct SlotMeta {
  SegmentSizes segment_sizes;
  std::uint64_t total_size = 0;  // sum of segment_sizes (wrapping)
  std::int32_t numa = -1;        // the slot's node in the sealed block, -1 when none

  friend bool operator==(const SlotMeta&, const SlotMeta&) = default;
};

// One SlotMeta per slot of `block`, in slot order. Slot i takes element i of
// the block's per-slot NUMA list, or -1 past its end. A missing slot (null
// handle) gives an empty layout.
std::vector<SlotMeta> slot_metas_of(const SealedBlock& block);

}  // namespace nimbra::core::backing
