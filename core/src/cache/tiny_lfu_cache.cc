/*
 * Keeps blocks in access order and decides which new ones may enter. The digest made from seed_
 * serves both the map and the sketch, so one hash per operation finds the entry and counts the
 * access. Lookups and inserts feed the sketch, and insert then reads it to weigh a newcomer
 * against the front entry. Nothing here evicts by itself: entries leave through pop_least_recent
 * or remove_all.
 */
#include "core/src/cache/tiny_lfu_cache.h"

#include <algorithm>
#include <random>

#include "core/src/cache/key_hash.h"

namespace nimbra::core {

std::uint64_t TinyLfuCache::expected_items(std::uint64_t capacity_bytes, std::optional<std::uint64_t> item_size_hint) {
  // A hint of 0 counts as no hint, which also avoids dividing by zero. With the default size, 1
  // GiB gives 8 items, while 100 MiB divides to 0 and is raised to 1.
  const std::uint64_t item = item_size_hint && *item_size_hint != 0 ? *item_size_hint : kDefaultItemSize;
  return std::max<std::uint64_t>(1, capacity_bytes / item);
}

TinyLfuCache TinyLfuCache::new_unbounded(std::uint64_t capacity_bytes, bool enable_admission,
                                         std::optional<std::uint64_t> item_size_hint) {
  const std::uint64_t items = expected_items(capacity_bytes, item_size_hint);
  std::random_device device;
  const std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
  // The item count sizes only the sketch; a null sketch turns admission off, and every key not yet
  // held is then inserted.
  return TinyLfuCache(seed, enable_admission ? std::make_unique<TinyLfu>(items) : nullptr);
}

std::uint64_t TinyLfuCache::digest(const common::BlockKey& key) const { return key_digest(key, seed_); }

SealedBlockRef TinyLfuCache::get(const common::BlockKey& key) { return get_with_digest(key, digest(key)); }

SealedBlockRef TinyLfuCache::get_with_digest(BlockKeyView key, std::uint64_t d) {
  const std::uint32_t entry = map_.find(key, d);
  if (entry == BlockLruMap::kNone) return nullptr;
  map_.move_to_back(entry);
  SealedBlockRef value = map_.value(entry);
  if (sketch_) sketch_->incr(d);
  return value;
}

void TinyLfuCache::contains_hashes(std::string_view namespace_, std::span<const BlockHashView> hashes,
                                   std::vector<bool>& answers) const {
  const std::uint64_t ns = namespace_digest(namespace_, seed_);
  for (const BlockHashView hash : hashes) {
    // This digest has to equal the one insert stored for the same key, so both start from seed_.
    answers.push_back(map_.find(BlockKeyView(namespace_, hash), hash_digest(hash, ns)) != BlockLruMap::kNone);
  }
}

CacheInsertOutcome TinyLfuCache::insert(common::BlockKey key, SealedBlockRef value) {
  const std::uint64_t d = digest(key);
  // Counted before any outcome is known, so a refused key still gains weight. Against a front
  // entry estimated at 3, a key now at 2 is refused; if nothing else changes, its next attempt
  // reaches 3 and is admitted.
  if (sketch_) sketch_->incr(d);
  // The held value stays and the entry keeps its place in the order; only the sketch notes the
  // access.
  if (map_.find(key, d) != BlockLruMap::kNone) return CacheInsertOutcome::kAlreadyPresent;
  if (sketch_ && !map_.empty()) {
    const std::uint64_t victim = map_.digest(map_.front());
    if (sketch_->estimate(d) < sketch_->estimate(victim)) return CacheInsertOutcome::kRejected;
  }
  map_.push_back(std::move(key), d, std::move(value));
  return CacheInsertOutcome::kInserted;
}

std::optional<std::pair<common::BlockKey, SealedBlockRef>> TinyLfuCache::pop_least_recent() {
  return map_.pop_front();
}

// The sketch is left as it was, so keys inserted again later still carry their earlier counts.
std::vector<std::pair<common::BlockKey, SealedBlockRef>> TinyLfuCache::remove_all() {
  std::vector<std::pair<common::BlockKey, SealedBlockRef>> all;
  all.reserve(map_.size());
  while (auto entry = map_.pop_front()) all.push_back(std::move(*entry));
  return all;
}

std::vector<common::BlockKey> TinyLfuCache::keys_in_order() const {
  std::vector<common::BlockKey> keys;
  keys.reserve(map_.size());
  for (std::uint32_t e = map_.front(); e != BlockLruMap::kNone; e = map_.next(e)) keys.push_back(map_.key(e));
  return keys;
}

}  // namespace nimbra::core
