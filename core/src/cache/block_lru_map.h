// BlockLruMap: a hash map from BlockKey to SealedBlockRef whose entries are
// also linked in access order (front = least recently used, back = most
// recently used).
//
// Layout: entries live in a slab (stable indices, recycled through a free
// list) and carry their 64-bit key digest and their list links; an
// open-addressing index of 8-byte slots (entry index + the digest's upper 32
// bits) maps digests to entries with linear probing and backward-shift
// deletion, kept at most 70% full. A lookup touches one index line and the
// entry; the key is compared in full only when the digest bits match.
//
// The caller supplies the digest of every key (the cache hashes each key once
// for this map and its admission sketch); a key must always come with the same
// digest. Lookups take a BlockKeyView, so that a caller holding a namespace
// and a list of hashes need not build a BlockKey per hash.
//
// Thread safety: none; the block cache keeps it behind its mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/block/block_key.h"
#include "core/src/block/sealed_block.h"

namespace nimbra::core {

// The bytes of one block hash, held elsewhere.
using BlockHashView = std::span<const std::uint8_t>;

// A block key by reference: the namespace and the hash bytes of a key that
// lives elsewhere.
struct BlockKeyView {
  std::string_view namespace_;
  std::span<const std::uint8_t> hash;

  BlockKeyView(std::string_view ns, std::span<const std::uint8_t> bytes) : namespace_(ns), hash(bytes) {}
  BlockKeyView(const common::BlockKey& key)  // NOLINT(google-explicit-constructor): a view of it
      : namespace_(key.namespace_), hash(key.hash) {}

  bool operator==(const common::BlockKey& key) const {
    return namespace_ == key.namespace_ && hash.size() == key.hash.size() &&
           (hash.empty() || std::memcmp(hash.data(), key.hash.data(), hash.size()) == 0);
  }
};

class BlockLruMap {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  BlockLruMap();

  // The entry index of `key`, or kNone.
  std::uint32_t find(BlockKeyView key, std::uint64_t digest) const;
  // Starts loading the index line where a lookup of `digest` begins.
  void prefetch(std::uint64_t digest) const {
    __builtin_prefetch(&slots_[home(static_cast<std::uint32_t>(digest >> 32))]);
  }
  // Starts loading the entry a lookup of `digest` most likely ends at (the
  // slot at its home, when that slot's tag matches). Call after prefetch().
  void prefetch_entry(std::uint64_t digest) const {
    const auto tag = static_cast<std::uint32_t>(digest >> 32);
    const Slot slot = slots_[home(tag)];
    if (slot.entry_plus_one != 0 && slot.tag == tag) __builtin_prefetch(&entries_[slot.entry_plus_one - 1]);
  }
  // Starts loading the stored key bytes and the value of that entry. Call
  // after prefetch_entry().
  void prefetch_value(std::uint64_t digest) const {
    const auto tag = static_cast<std::uint32_t>(digest >> 32);
    const Slot slot = slots_[home(tag)];
    if (slot.entry_plus_one == 0 || slot.tag != tag) return;
    const Entry& e = entries_[slot.entry_plus_one - 1];
    __builtin_prefetch(e.key.hash.data());
    __builtin_prefetch(e.value.get());
  }
  // Appends a key that is not present at the back; returns its entry index.
  std::uint32_t push_back(common::BlockKey key, std::uint64_t digest, SealedBlockRef value);
  void move_to_back(std::uint32_t entry);
  // Removes and returns the front entry.
  std::optional<std::pair<common::BlockKey, SealedBlockRef>> pop_front();

  const SealedBlockRef& value(std::uint32_t entry) const { return entries_[entry].value; }
  const common::BlockKey& key(std::uint32_t entry) const { return entries_[entry].key; }
  std::uint64_t digest(std::uint32_t entry) const { return entries_[entry].digest; }
  std::uint32_t front() const { return head_; }
  std::uint32_t next(std::uint32_t entry) const { return entries_[entry].next; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Entry {
    common::BlockKey key;
    SealedBlockRef value;
    std::uint64_t digest = 0;
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;  // also the free-list link
  };
  struct Slot {
    std::uint32_t entry_plus_one = 0;  // 0 = empty
    std::uint32_t tag = 0;             // digest >> 32
  };

  std::size_t home(std::uint32_t tag) const { return tag >> (32 - bits_); }
  void grow();
  void place(std::uint32_t entry, std::uint32_t tag);
  void erase_slot(std::uint32_t entry);
  void unlink(std::uint32_t entry);
  void link_back(std::uint32_t entry);

  std::vector<Entry> entries_;
  std::uint32_t free_head_ = kNone;
  std::vector<Slot> slots_;
  std::uint32_t bits_;  // slots_.size() == 1 << bits_
  std::size_t size_ = 0;
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
};

}  // namespace nimbra::core
