/*
 * Keeps one entry per instance id in hashed shards, so calls for instances in different shards do
 * not wait for each other. install() puts an entry in place and returns its token; the caller
 * later passes that token to take(), which removes the entry if it has not been replaced. Rotation
 * counters live in the entry and disappear with it.
 */
#include "common/src/sync/mutex.h"
#include "server/src/session/session_registry.h"

#include <functional>

namespace nimbra::server::session {

// The mask works as a modulo because kShards is a power of two: with 16 shards, a hash of 43 gives
// 43 & 15 = 11.
SessionRegistry::Shard& SessionRegistry::shard_for(std::string_view instance_id) {
  return shards_[std::hash<std::string_view>{}(instance_id) & (kShards - 1)];
}

const SessionRegistry::Shard& SessionRegistry::shard_for(std::string_view instance_id) const {
  return shards_[std::hash<std::string_view>{}(instance_id) & (kShards - 1)];
}

std::uint64_t SessionRegistry::install(const std::string& instance_id, std::string namespace_,
                                       std::uint32_t tp_size, std::uint32_t world_size) {
  // fetch_add returns the value before the addition, hence the + 1 that makes the first token 1.
  // Relaxed order is enough, as uniqueness comes from the atomic step itself.
  const std::uint64_t token = next_token_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto entry = std::make_unique<Entry>();
  entry->namespace_ = std::move(namespace_);
  entry->tp_size = tp_size;
  entry->world_size = world_size;
  entry->token = token;
  std::unique_ptr<Entry> replaced;
  {
    Shard& shard = shard_for(instance_id);
    common::WriterLock lock(shard.mu);
    auto& slot = shard.entries[instance_id];
    replaced = std::exchange(slot, std::move(entry));
  }
  return token;  // `replaced` (and its counters) goes here, outside the lock
}

bool SessionRegistry::take(const std::string& instance_id, std::uint64_t token) {
  std::unique_ptr<Entry> removed;
  {
    Shard& shard = shard_for(instance_id);
    common::WriterLock lock(shard.mu);
    auto it = shard.entries.find(instance_id);
    // A different token means a newer install() owns the entry, which must stay.
    if (it == shard.entries.end() || it->second->token != token) return false;
    removed = std::move(it->second);
    shard.entries.erase(it);
  }
  return true;
}

std::optional<SaveNumaHint> SessionRegistry::next_save_numa_hint(
    const std::string& instance_id, std::uint64_t tp_rank, std::uint64_t pp_rank,
    std::span<const common::numa::NumaNode> candidates) {
  // Needs no lock, and also guarantees that the modulo below does not divide by zero.
  if (tp_rank != 0 || candidates.size() < 2) return std::nullopt;
  const Shard& shard = shard_for(instance_id);
  common::ReaderLock lock(shard.mu);
  auto it = shard.entries.find(instance_id);
  if (it == shard.entries.end()) return std::nullopt;
  // The reference stays valid while the read lock is held, since replacing or removing an entry
  // takes the write lock.
  Entry& entry = *it->second;
  if (entry.tp_size < 2) return std::nullopt;
  std::uint64_t count = 0;
  {
    common::MutexLock counters(entry.counters_mu);
    std::uint64_t& counter = entry.save_numa_counters[{tp_rank, pp_rank}];
    count = counter;
    ++counter;  // wraps at 2^64
  }
  // With three candidates, a count of 5 picks index 5 % 3 = 2.
  return SaveNumaHint{entry.tp_size, candidates[count % candidates.size()]};
}

std::optional<std::uint64_t> SessionRegistry::token_of(const std::string& instance_id) const {
  const Shard& shard = shard_for(instance_id);
  common::ReaderLock lock(shard.mu);
  auto it = shard.entries.find(instance_id);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second->token;
}

// Locks one shard at a time, so under concurrent changes the sum need not match a single moment.
std::size_t SessionRegistry::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    common::ReaderLock lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace nimbra::server::session
