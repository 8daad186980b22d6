#include "core/src/backing/ssd_ring_buffer.h"

#include <string_view>

#include "common/src/logging/logging.h"

namespace nimbra::core::backing {

namespace {
constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd_cache";
}  // namespace

common::TextResult<SsdRingBuffer> SsdRingBuffer::new_sharded(
    const std::vector<std::uint64_t>& capacities) {
  if (capacities.empty()) return std::unexpected(std::string("SSD cache needs at least one shard"));
  std::vector<SsdShardRing> shards(capacities.size());
  for (std::size_t i = 0; i < capacities.size(); ++i) shards[i].capacity = capacities[i];
  return SsdRingBuffer(std::move(shards));
}

std::vector<WriteInfo> SsdRingBuffer::prepare_batch(
    std::vector<std::pair<common::BlockKey, SealedBlockRef>> items) {
  std::vector<WriteInfo> placed;
  placed.reserve(items.size());
  for (auto& [key, block] : items) {
    // Already indexed (pending, committed, or overwritten but not yet
    // evicted): not placed again. The reference goes with `items`.
    if (!block || index_.contains(key)) continue;

    const std::uint32_t shard_no = next_shard_;
    SsdShardRing& ring = shards_[shard_no];
    const std::uint64_t size = block->footprint();
    if (ring.capacity == 0 || ring.capacity < size) {
      NIMBRA_WARN("SSD cache: dropping block {:?}, size {} exceeds shard capacity {}", key, size,
                  ring.capacity);
      continue;  // the same file is offered the next block
    }
    // A size off the direct-I/O grid could never be written, and placing it
    // would leave every later block of this file misaligned.
    if (size % kDirectIoAlignment != 0) {
      NIMBRA_WARN("SSD cache: dropping block {:?}, size {} is not a multiple of {}", key, size,
                  kDirectIoAlignment);
      continue;
    }

    std::uint64_t start = ring.head;
    const std::uint64_t room = ring.capacity - start % ring.capacity;
    if (room < size) start += room;  // never cross the end of the file
    ring.head = start + size;
    const std::uint64_t new_tail = ring.head >= ring.capacity ? ring.head - ring.capacity : 0;
    if (ring.tail < new_tail) evict_until(shard_no, new_tail);
    next_shard_ = static_cast<std::uint32_t>((next_shard_ + 1) % shards_.size());

    SsdIndexEntry entry{slot_metas_of(*block), shard_no, start, size, start % ring.capacity};
    ring.fifo.push_back(SsdShardRing::Placement{key, start});
    placed.push_back(WriteInfo{key, entry.slots, shard_no, start, size, entry.file_offset,
                               std::move(block)});
    index_.emplace(std::move(key), SsdEntryState{SsdEntryState::Kind::kPending, std::move(entry)});
  }
  return placed;
}

void SsdRingBuffer::evict_until(std::uint32_t s, std::uint64_t new_tail) {
  SsdShardRing& ring = shards_[s];
  ring.tail = new_tail;
  while (!ring.fifo.empty() && ring.fifo.front().offset < new_tail) {
    const SsdShardRing::Placement& front = ring.fifo.front();
    // Only the entry of this very placement goes: the key may have been
    // placed again since (here or in another file) after a failed write.
    if (auto it = index_.find(front.key);
        it != index_.end() && it->second.entry.shard == s && it->second.entry.offset == front.offset) {
      index_.erase(it);
    }
    ring.fifo.pop_front();
  }
}

bool SsdRingBuffer::is_current(std::uint32_t shard, std::uint64_t offset) const {
  return shard < shards_.size() && offset >= shards_[shard].tail;
}

std::optional<SsdIndexEntry> SsdRingBuffer::get(const common::BlockKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end() || it->second.kind != SsdEntryState::Kind::kCommitted) return std::nullopt;
  const SsdIndexEntry& entry = it->second.entry;
  if (!is_current(entry.shard, entry.offset)) return std::nullopt;
  return entry;
}

bool SsdRingBuffer::commit(const common::BlockKey& key, std::uint32_t shard, std::uint64_t offset,
                           bool success) {
  auto it = index_.find(key);
  if (it == index_.end() || it->second.entry.shard != shard || it->second.entry.offset != offset) {
    return false;
  }
  if (it->second.kind == SsdEntryState::Kind::kCommitted) {
    NIMBRA_WARN("SSD commit: key already committed, ignoring");
    return true;
  }
  if (!is_current(shard, offset)) {
    NIMBRA_WARN("SSD commit: entry expired before IO completed");
    index_.erase(it);
    return false;
  }
  if (!success) {
    index_.erase(it);  // its fifo placement stays until an eviction reaches it
    return false;
  }
  it->second.kind = SsdEntryState::Kind::kCommitted;
  return true;
}

}  // namespace nimbra::core::backing
