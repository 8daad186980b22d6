/*
 * Manages a range of units as address-ordered regions, each described by one record in `nodes_`,
 * and also keeps the free ones in lists by size class. Allocating finds a class through two levels
 * of bitmaps, takes a region out of its list and splits off what is not needed; freeing merges the
 * run with free neighbours and lists the result. A region's class is computed from its size, so it
 * has to leave its list before its size changes and enter one afterwards. Records of merged
 * regions go on a stack and are reused before the table grows.
 */
#include "core/src/allocator/offset_allocator.h"

#include <algorithm>
#include <bit>

namespace nimbra::core {

OffsetAllocator::OffsetAllocator(std::uint32_t capacity_units, std::uint32_t max_records)
    : capacity_(capacity_units), max_records_(max_records) {
  bin_head_.fill(kNone);
  // With no capacity or no records the table stays empty and `free_units_` stays 0, so allocate()
  // refuses at its first check.
  if (capacity_ == 0 || max_records_ == 0) return;
  nodes_.reserve(std::min<std::uint32_t>(max_records_, 1024));
  const std::uint32_t first = new_record();
  nodes_[first].offset = 0;
  nodes_[first].size = capacity_;
  bin_insert(first);
  free_units_ = capacity_;
}

// Classes rise with size. From 32 units on, the top bit picks the group and the next five bits the
// step: 100 has top bit 6, sub = (100 >> 1) - 32 = 18 and class 2 * 32 + 18 = 82, which it shares
// with 101. UINT32_MAX lands in 895, the last class.
std::uint32_t OffsetAllocator::bin_of(std::uint32_t size) {
  if (size < kSubBins) return size;
  const std::uint32_t top = 31 - static_cast<std::uint32_t>(std::countl_zero(size));
  const std::uint32_t sub = (size >> (top - kSubBits)) - kSubBins;
  return (top - kSubBits + 1) * kSubBins + sub;
}

std::uint32_t OffsetAllocator::first_bin_above(std::uint32_t bin) const {
  const std::uint32_t group = bin / kSubBins;
  const std::uint32_t sub = bin % kSubBins;
  // The last step of a group has nothing above it there, and a shift by 32 bits would be
  // undefined, so the search then goes straight to the higher groups.
  if (sub + 1 < kSubBins) {
    const std::uint32_t mask = sub_bits_[group] & (~0u << (sub + 1));
    if (mask != 0) return group * kSubBins + static_cast<std::uint32_t>(std::countr_zero(mask));
  }
  if (group + 1 >= kGroups) return kNone;
  const std::uint32_t groups = group_bits_ & (~0u << (group + 1));
  if (groups == 0) return kNone;
  const auto g = static_cast<std::uint32_t>(std::countr_zero(groups));
  // A set group bit implies a non-zero `sub_bits_` entry, which bin_insert and bin_remove maintain
  // together; a zero entry would count as 32 and name a class of the next group.
  return g * kSubBins + static_cast<std::uint32_t>(std::countr_zero(sub_bits_[g]));
}

std::uint32_t OffsetAllocator::highest_bin() const {
  if (group_bits_ == 0) return kNone;
  const std::uint32_t g = 31 - static_cast<std::uint32_t>(std::countl_zero(group_bits_));
  return g * kSubBins + (31 - static_cast<std::uint32_t>(std::countl_zero(sub_bits_[g])));
}

std::uint32_t OffsetAllocator::new_record() {
  if (free_record_head_ != kNone) {
    const std::uint32_t index = free_record_head_;
    free_record_head_ = nodes_[index].bin_next;
    --free_record_count_;
    nodes_[index] = Node{};
    return index;
  }
  // Growing the table can move the nodes, so a caller must not hold a Node reference across this
  // call.
  if (nodes_.size() >= max_records_) return kNone;
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void OffsetAllocator::release_record(std::uint32_t index) {
  Node& node = nodes_[index];
  node = Node{};
  node.bin_next = free_record_head_;
  free_record_head_ = index;
  ++free_record_count_;
}

void OffsetAllocator::bin_insert(std::uint32_t index) {
  Node& node = nodes_[index];
  const std::uint32_t bin = bin_of(node.size);
  node.bin_prev = kNone;
  node.bin_next = bin_head_[bin];
  if (node.bin_next != kNone) nodes_[node.bin_next].bin_prev = index;
  bin_head_[bin] = index;
  sub_bits_[bin / kSubBins] |= 1u << (bin % kSubBins);
  group_bits_ |= 1u << (bin / kSubBins);
}

void OffsetAllocator::bin_remove(std::uint32_t index) {
  Node& node = nodes_[index];
  if (node.bin_prev != kNone) {
    nodes_[node.bin_prev].bin_next = node.bin_next;
  } else {
    // Only the head of a list touches the class, which is found from the size; that must still be
    // the size the region was inserted with.
    const std::uint32_t bin = bin_of(node.size);
    bin_head_[bin] = node.bin_next;
    if (node.bin_next == kNone) {
      const std::uint32_t group = bin / kSubBins;
      sub_bits_[group] &= ~(1u << (bin % kSubBins));
      if (sub_bits_[group] == 0) group_bits_ &= ~(1u << group);
    }
  }
  if (node.bin_next != kNone) nodes_[node.bin_next].bin_prev = node.bin_prev;
  node.bin_prev = kNone;
  node.bin_next = kNone;
}

std::optional<OffsetAllocator::Allocation> OffsetAllocator::allocate(std::uint32_t units) {
  if (units == 0 || units > free_units_) return std::nullopt;
  const std::uint32_t bin = bin_of(units);

  // A fitting region near the head of the request's own class.
  std::uint32_t candidate = kNone;
  // `probe` keeps its place: after eight misses it stands at the ninth region, so the last-resort
  // loop does not repeat those already found too small.
  std::uint32_t probe = bin_head_[bin];
  for (std::uint32_t n = 0; probe != kNone && n < kFirstFitProbe; ++n) {
    if (nodes_[probe].size >= units) {
      candidate = probe;
      break;
    }
    probe = nodes_[probe].bin_next;
  }
  // Any region of a larger class fits.
  if (candidate == kNone) {
    const std::uint32_t above = first_bin_above(bin);
    if (above != kNone) candidate = bin_head_[above];
  }
  // Last resort: the rest of the own class, best fit. This keeps the
  // guarantee for a request close to the largest free region.
  if (candidate == kNone) {
    for (; probe != kNone; probe = nodes_[probe].bin_next) {
      const std::uint32_t size = nodes_[probe].size;
      if (size >= units && (candidate == kNone || size < nodes_[candidate].size)) {
        candidate = probe;
        if (size == units) break;
      }
    }
  }
  if (candidate == kNone) return std::nullopt;

  if (nodes_[candidate].size == units) {
    bin_remove(candidate);
    nodes_[candidate].used = true;
    free_units_ -= units;
    return Allocation{nodes_[candidate].offset, candidate};
  }

  // Split: the allocation takes a new record at the low end; the remainder
  // keeps the free region's record and moves to its new class.
  const std::uint32_t used = new_record();
  // Nothing has changed yet, so running out of records leaves the allocator as it was.
  if (used == kNone) return std::nullopt;
  bin_remove(candidate);
  Node& rest = nodes_[candidate];
  Node& taken = nodes_[used];
  // Taking 10 units from a free region of 100 at offset 0 gives the allocation offset 0 and leaves
  // the rest at offset 10 with 90 units.
  taken.offset = rest.offset;
  taken.size = units;
  taken.used = true;
  taken.addr_prev = rest.addr_prev;
  taken.addr_next = candidate;
  if (rest.addr_prev != kNone) nodes_[rest.addr_prev].addr_next = used;
  rest.addr_prev = used;
  rest.offset += units;
  rest.size -= units;
  bin_insert(candidate);
  free_units_ -= units;
  return Allocation{taken.offset, used};
}

bool OffsetAllocator::live(Allocation allocation) const {
  return allocation.record < nodes_.size() && nodes_[allocation.record].used &&
         nodes_[allocation.record].offset == allocation.offset;
}

bool OffsetAllocator::free(Allocation allocation) {
  if (!live(allocation)) return false;
  const std::uint32_t index = allocation.record;
  nodes_[index].used = false;
  free_units_ += nodes_[index].size;

  // The freed run's record survives and absorbs its neighbours, which leave their lists while
  // their sizes are still unchanged. One step on each side is enough, since two free regions never
  // touch. Freeing 20 units between free runs of 10 and 30 gives one region of 60 and returns two
  // records.
  const std::uint32_t below = nodes_[index].addr_prev;
  if (below != kNone && !nodes_[below].used) {
    bin_remove(below);
    Node& node = nodes_[index];
    node.offset = nodes_[below].offset;
    node.size += nodes_[below].size;
    node.addr_prev = nodes_[below].addr_prev;
    if (node.addr_prev != kNone) nodes_[node.addr_prev].addr_next = index;
    release_record(below);
  }
  const std::uint32_t above = nodes_[index].addr_next;
  if (above != kNone && !nodes_[above].used) {
    bin_remove(above);
    Node& node = nodes_[index];
    node.size += nodes_[above].size;
    node.addr_next = nodes_[above].addr_next;
    if (node.addr_next != kNone) nodes_[node.addr_next].addr_prev = index;
    release_record(above);
  }
  bin_insert(index);
  return true;
}

std::uint32_t OffsetAllocator::allocation_size(Allocation allocation) const {
  return live(allocation) ? nodes_[allocation.record].size : 0;
}

std::uint32_t OffsetAllocator::records_in_use() const {
  return static_cast<std::uint32_t>(nodes_.size()) - free_record_count_;
}

OffsetAllocator::StorageReport OffsetAllocator::storage_report() const {
  if (records_in_use() >= max_records_) return {};
  const std::uint32_t bin = highest_bin();
  if (bin == kNone) return {};
  std::uint32_t largest = 0;
  if (bin < kSubBins) {
    largest = bin;
  } else {
    // A class from 32 on can hold different sizes, so its whole list is searched; below that the
    // class number is the size itself.
    for (std::uint32_t p = bin_head_[bin]; p != kNone; p = nodes_[p].bin_next) {
      largest = std::max(largest, nodes_[p].size);
    }
  }
  return {free_units_, largest};
}

}  // namespace nimbra::core
