/*
 * Ties the slab, the recency list threaded through it and the probing index together by entry
 * number. Since links and slots hold numbers, not pointers, the slab may reallocate as it grows.
 * Adding an entry stores its digest before indexing it, and removal finds the slot again from that
 * digest, so the digest must not change while the entry is indexed.
 */
#include "core/src/cache/block_lru_map.h"

namespace nimbra::core {
namespace {
// home() shifts a 32-bit tag by 32 - bits_, so this must be at least 1. With 16 slots, 11 entries
// fit and the twelfth doubles the index.
constexpr std::uint32_t kInitialBits = 4;
}  // namespace

BlockLruMap::BlockLruMap() : slots_(std::size_t{1} << kInitialBits), bits_(kInitialBits) {}

std::uint32_t BlockLruMap::find(BlockKeyView key, std::uint64_t digest) const {
  const auto tag = static_cast<std::uint32_t>(digest >> 32);
  const std::size_t mask = slots_.size() - 1;
  // The load limit leaves an empty slot somewhere, so a lookup of an absent key ends.
  for (std::size_t i = home(tag);; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot.entry_plus_one == 0) return kNone;
    if (slot.tag == tag) {
      const Entry& e = entries_[slot.entry_plus_one - 1];
      if (e.digest == digest && key == e.key) return slot.entry_plus_one - 1;
    }
  }
}

void BlockLruMap::place(std::uint32_t entry, std::uint32_t tag) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(tag);
  while (slots_[i].entry_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = Slot{entry + 1, tag};
}

void BlockLruMap::grow() {
  std::vector<Slot> old(std::size_t{1} << (bits_ + 1));
  // Placing needs only the stored tag, so no key is hashed again. Both slots_ and bits_ must
  // change before the loop, because place() and home() read them.
  old.swap(slots_);
  ++bits_;
  for (const Slot& slot : old) {
    if (slot.entry_plus_one != 0) place(slot.entry_plus_one - 1, slot.tag);
  }
}

std::uint32_t BlockLruMap::push_back(common::BlockKey key, std::uint64_t digest, SealedBlockRef value) {
  // Keep the index at most 70% full.
  if ((size_ + 1) * 10 > slots_.size() * 7) grow();
  std::uint32_t entry;
  if (free_head_ != kNone) {
    entry = free_head_;
    // The free-list link must be read before link_back overwrites next.
    free_head_ = entries_[entry].next;
  } else {
    entry = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[entry];
  e.key = std::move(key);
  e.value = std::move(value);
  e.digest = digest;
  place(entry, static_cast<std::uint32_t>(digest >> 32));
  link_back(entry);
  ++size_;
  return entry;
}

void BlockLruMap::unlink(std::uint32_t entry) {
  Entry& e = entries_[entry];
  if (e.prev != kNone) entries_[e.prev].next = e.next; else head_ = e.next;
  if (e.next != kNone) entries_[e.next].prev = e.prev; else tail_ = e.prev;
  e.prev = e.next = kNone;
}

void BlockLruMap::link_back(std::uint32_t entry) {
  Entry& e = entries_[entry];
  e.prev = tail_;
  e.next = kNone;
  if (tail_ != kNone) entries_[tail_].next = entry; else head_ = entry;
  tail_ = entry;
}

void BlockLruMap::move_to_back(std::uint32_t entry) {
  if (entry == tail_) return;
  unlink(entry);
  link_back(entry);
}

void BlockLruMap::erase_slot(std::uint32_t entry) {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(entries_[entry].digest >> 32);
  std::size_t hole = home(tag);
  while (slots_[hole].entry_plus_one != entry + 1) hole = (hole + 1) & mask;
  // Backward shift: pull later members of the probe run into the hole when
  // their home lies at or before it (cyclically).
  for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
    const Slot slot = slots_[j];
    if (slot.entry_plus_one == 0) break;
    const std::size_t k = home(slot.tag);
    // Distances wrap through the mask. In 16 slots with the hole at 15, a member at 1 whose home
    // is 15 gives 2 >= 2 and moves; one whose home is 0 gives 1 < 2 and stays, since its probes
    // start past the hole.
    if (((j - k) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slot;
      hole = j;
    }
  }
  slots_[hole] = Slot{};
}

std::optional<std::pair<common::BlockKey, SealedBlockRef>> BlockLruMap::pop_front() {
  if (head_ == kNone) return std::nullopt;
  const std::uint32_t entry = head_;
  erase_slot(entry);
  unlink(entry);
  Entry& e = entries_[entry];
  std::pair<common::BlockKey, SealedBlockRef> out(std::move(e.key), std::move(e.value));
  e.key = {};
  e.value = nullptr;
  // next may join the free list only after unlink has used it to join the neighbours.
  e.next = free_head_;
  free_head_ = entry;
  --size_;
  return out;
}

}  // namespace nimbra::core
