/*
 * Turns the hashes a peer names into the cached blocks it may lock. The list is cut and freed of
 * repeats first, then the cache is asked for hits until the reply is full, and owned keys are
 * built last. Until that last step everything works on views into the caller's hashes, so a miss
 * costs no copy.
 */
#include "core/src/storage/transfer_lookup.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_set>
#include <utility>

#include "core/src/cache/key_hash.h"

namespace nimbra::core {
namespace {

// Hash bytes come from peers: the set is seeded per process, so that no
// peer can choose hashes that all fall into one bucket.
std::uint64_t process_seed() {
  // A function-local static is initialised once, even when several threads call at the same time.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// Hash and equality both go by the viewed bytes, not by address, so equal hashes at different
// places count as repeats.
struct ViewHash {
  std::uint64_t seed;
  std::size_t operator()(BlockHashView hash) const noexcept {
    return static_cast<std::size_t>(hash_bytes(hash.data(), hash.size(), seed));
  }
};

struct ViewEqual {
  bool operator()(BlockHashView a, BlockHashView b) const noexcept { return std::ranges::equal(a, b); }
};

}  // namespace

std::vector<BlockHashView> first_distinct_hashes(std::span<const BlockHashView> hashes, std::size_t limit) {
  const std::span<const BlockHashView> looked = hashes.first(std::min(hashes.size(), limit));
  // Sized up front, so that filling it needs no rehash.
  std::unordered_set<BlockHashView, ViewHash, ViewEqual> seen(looked.size(), ViewHash{process_seed()});
  std::vector<BlockHashView> distinct;
  distinct.reserve(looked.size());
  for (const BlockHashView hash : looked) {
    if (seen.insert(hash).second) distinct.push_back(hash);
  }
  return distinct;
}

std::vector<CacheEntry> find_blocks_for_transfer(ReadCache& cache, std::string_view namespace_,
                                                 std::span<const BlockHashView> hashes,
                                                 std::size_t reply_byte_limit) {
  const std::vector<BlockHashView> distinct = first_distinct_hashes(hashes, cache.size());
  std::vector<std::pair<std::size_t, SealedBlockRef>> hits;
  hits.reserve(distinct.size());
  std::size_t reply_bytes = 0;
  cache.get_hits_while(namespace_, distinct, [&](std::size_t index, SealedBlockRef block) {
    const std::size_t record = transfer_block_record_bound(distinct[index].size(), block->slots().size());
    // Written as a subtraction because reply_bytes never exceeds the limit, so it cannot wrap,
    // while a sum could. With a limit of 236 and records of 118, two blocks fit and the third ends
    // the walk.
    if (record > reply_byte_limit - reply_bytes) return false;
    reply_bytes += record;
    hits.emplace_back(index, std::move(block));
    return true;
  });
  std::vector<CacheEntry> found;
  found.reserve(hits.size());
  for (auto& [index, block] : hits) {
    const BlockHashView hash = distinct[index];
    found.emplace_back(common::BlockKey{std::string(namespace_), std::vector<std::uint8_t>(hash.begin(), hash.end())},
                       std::move(block));
  }
  return found;
}

}  // namespace nimbra::core
