// TinyLfuCache: the block map of the block cache. A hash map whose entries
// are also linked in access order (front = least recently used, the next
// eviction victim; back = most recently used), with an optional TinyLFU
// admission sketch. No capacity limit: the pinned pools bound it and the
// storage engine evicts from the front under allocation pressure.
//
// Admission (with a sketch): every insert counts its key; a new key whose
// estimate is below the front entry's is refused, equal estimates admit. A
// hit counts its key too; contains_hashes changes nothing.
//
// Thread safety: none; ReadCache keeps it behind its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/src/block/block_key.h"
#include "core/src/block/sealed_block.h"
#include "core/src/cache/block_lru_map.h"
#include "core/src/cache/key_hash.h"
#include "core/src/cache/tiny_lfu.h"

namespace nimbra::core {

enum class CacheInsertOutcome : std::uint8_t { kInserted, kAlreadyPresent, kRejected };

class TinyLfuCache {
 public:
  static constexpr std::uint64_t kDefaultItemSize = 128ull << 20;

  // Sized for expected_items() items (the sketch bounds them, see TinyLfu).
  // Throws std::bad_alloc when the sketch cannot be allocated.
  static TinyLfuCache new_unbounded(std::uint64_t capacity_bytes, bool enable_admission,
                                    std::optional<std::uint64_t> item_size_hint);
  // max(1, capacity / item size), the item size being the hint when present
  // and non-zero, else 128 MiB.
  static std::uint64_t expected_items(std::uint64_t capacity_bytes, std::optional<std::uint64_t> item_size_hint);

  TinyLfuCache(TinyLfuCache&&) noexcept = default;
  TinyLfuCache& operator=(TinyLfuCache&&) noexcept = default;

  // A hit moves the entry to the most recent end and counts the key.
  SealedBlockRef get(const common::BlockKey& key);
  // get() of the keys in order until the first miss (or of every key when
  // `stop_at_miss` is false), calling on_hit(index in keys, block) for each
  // hit. Keys are hashed a few ahead and their index lines and entries loaded
  // early, so that the memory latency of consecutive lookups overlaps; that
  // is invisible: keys after the first miss are neither touched nor counted.
  // An on_hit that returns bool ends the run when it returns false (the hit
  // it refused stays touched; later keys are not looked at).
  template <class OnHit>
  void get_run(std::span<const common::BlockKey> keys, bool stop_at_miss, OnHit&& on_hit);
  // The same for the keys (namespace_, hashes[i]); the namespace is hashed
  // once for the whole run.
  template <class OnHit>
  void get_run(std::string_view namespace_, std::span<const BlockHashView> hashes, bool stop_at_miss,
               OnHit&& on_hit);
  // Whether each key (namespace_, hashes[i]) is held, one answer per hash
  // appended to `answers`.
  void contains_hashes(std::string_view namespace_, std::span<const BlockHashView> hashes,
                       std::vector<bool>& answers) const;
  CacheInsertOutcome insert(common::BlockKey key, SealedBlockRef value);

  // Removes and returns the least recently used entry.
  std::optional<std::pair<common::BlockKey, SealedBlockRef>> pop_least_recent();
  // Every entry, least recently used first; the map is empty afterwards.
  std::vector<std::pair<common::BlockKey, SealedBlockRef>> remove_all();

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const TinyLfu* sketch() const { return sketch_.get(); }
  // Keys from least to most recently used (tests and diagnostics).
  std::vector<common::BlockKey> keys_in_order() const;

 private:
  TinyLfuCache(std::uint64_t seed, std::unique_ptr<TinyLfu> sketch)
      : seed_(seed), sketch_(std::move(sketch)) {}
  std::uint64_t digest(const common::BlockKey& key) const;
  SealedBlockRef get_with_digest(BlockKeyView key, std::uint64_t digest);
  // get_with_digest of key_at(i) with digest_at(i) for i in [0, n), a few
  // keys ahead loaded early (see get_run).
  template <class KeyAt, class DigestAt, class OnHit>
  void run_lookups(std::size_t n, const KeyAt& key_at, const DigestAt& digest_at, bool stop_at_miss, OnHit& on_hit);

  std::uint64_t seed_;
  BlockLruMap map_;
  std::unique_ptr<TinyLfu> sketch_;
};

template <class KeyAt, class DigestAt, class OnHit>
void TinyLfuCache::run_lookups(std::size_t n, const KeyAt& key_at, const DigestAt& digest_at, bool stop_at_miss,
                               OnHit& on_hit) {
  constexpr std::size_t kAhead = 16;
  std::uint64_t digests[kAhead];
  for (std::size_t base = 0; base < n; base += kAhead) {
    const std::size_t m = n - base < kAhead ? n - base : kAhead;
    for (std::size_t i = 0; i < m; ++i) {
      if (base + kAhead + i < n) __builtin_prefetch(key_at(base + kAhead + i).hash.data());
      digests[i] = digest_at(base + i);
      map_.prefetch(digests[i]);
    }
    for (std::size_t i = 0; i < m; ++i) map_.prefetch_entry(digests[i]);
    for (std::size_t i = 0; i < m; ++i) map_.prefetch_value(digests[i]);
    for (std::size_t i = 0; i < m; ++i) {
      SealedBlockRef block = get_with_digest(key_at(base + i), digests[i]);
      if (!block) {
        if (stop_at_miss) return;
        continue;
      }
      if constexpr (std::is_void_v<std::invoke_result_t<OnHit&, std::size_t, SealedBlockRef>>) {
        on_hit(base + i, std::move(block));
      } else if (!on_hit(base + i, std::move(block))) {
        return;
      }
    }
  }
}

template <class OnHit>
void TinyLfuCache::get_run(std::span<const common::BlockKey> keys, bool stop_at_miss, OnHit&& on_hit) {
  run_lookups(
      keys.size(), [&](std::size_t i) { return BlockKeyView(keys[i]); },
      [&](std::size_t i) { return digest(keys[i]); }, stop_at_miss, on_hit);
}

template <class OnHit>
void TinyLfuCache::get_run(std::string_view namespace_, std::span<const BlockHashView> hashes, bool stop_at_miss,
                           OnHit&& on_hit) {
  const std::uint64_t ns = namespace_digest(namespace_, seed_);
  run_lookups(
      hashes.size(), [&](std::size_t i) { return BlockKeyView(namespace_, hashes[i]); },
      [&](std::size_t i) { return hash_digest(hashes[i], ns); }, stop_at_miss, on_hit);
}

}  // namespace nimbra::core
