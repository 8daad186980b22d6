// SsdRingBuffer: the in-memory directory of the SSD cache files.
//
// Each cache file is a ring: blocks are placed one after another at growing
// logical offsets, the byte position in the file being the logical offset
// modulo the file's size, so new blocks overwrite the oldest. Placed blocks go
// to the files round-robin. For every block placed and not yet overwritten or
// discarded the index records where it lies and whether its write completed.
// Nothing of this is on disk: the index starts empty with every process.
//
// A block is readable exactly when its entry is committed and its logical
// offset is at least its shard's tail. A placement is identified by (key,
// shard, logical offset); each shard's fifo remembers the placements it holds
// in offset order, so eviction removes an index entry only when the entry is
// the very placement being overwritten, never a newer placement of the same
// key (in this shard or another).
//
// Thread safety: none of its own. The SSD backing store calls every method
// under its mutex; no method waits for anything.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/error/result.h"
#include "core/src/backing/direct_io.h"
#include "core/src/seal_offload/slot_meta.h"
#include "core/src/block/sealed_block.h"

namespace nimbra::core::backing {

struct SsdIndexEntry {
  std::vector<SlotMeta> slots;   // slot layouts, slot order
  std::uint32_t shard = 0;       // file number
  std::uint64_t offset = 0;      // logical offset in the shard's ring
  std::uint64_t size = 0;        // the block's footprint in bytes
  std::uint64_t file_offset = 0; // offset modulo the shard's capacity

  friend bool operator==(const SsdIndexEntry&, const SsdIndexEntry&) = default;
};

struct SsdEntryState {
  enum class Kind : std::uint8_t { kPending, kCommitted };
  Kind kind = Kind::kPending;
  SsdIndexEntry entry;
};

// One placed block handed to the writer.
struct WriteInfo {
  common::BlockKey key;
  std::vector<SlotMeta> slots;
  std::uint32_t shard = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t file_offset = 0;
  SealedBlockRef block;
};

struct SsdShardRing {
  struct Placement {
    common::BlockKey key;
    std::uint64_t offset;  // logical offset of that placement
  };
  std::deque<Placement> fifo;  // oldest first, strictly increasing offsets
  std::uint64_t capacity = 0;  // file size in bytes, a multiple of 512
  std::uint64_t head = 0;      // where the next block may start; only grows
  std::uint64_t tail = 0;      // lowest offset whose bytes are intact; only grows
};

class SsdRingBuffer {
 public:
  // One ring per capacity, in file-number order. An empty list is refused
  // with "SSD cache needs at least one shard".
  [[nodiscard]] static common::TextResult<SsdRingBuffer> new_sharded(
      const std::vector<std::uint64_t>& capacities);

  // Places a batch whose keys are distinct; returns the placements in order.
  // Keys already in the index (in any state) and blocks that cannot be placed
  // are dropped, releasing their block references.
  std::vector<WriteInfo> prepare_batch(
      std::vector<std::pair<common::BlockKey, SealedBlockRef>> items);

  // The key's entry when it is committed and not yet overwritten.
  std::optional<SsdIndexEntry> get(const common::BlockKey& key) const;

  // Settles the pending entry of the placement (shard, offset) of `key` after
  // its write. True when that entry is committed afterwards. The outcome of
  // another placement of the key never touches the current one.
  bool commit(const common::BlockKey& key, std::uint32_t shard, std::uint64_t offset, bool success);

  // True when (shard, offset) names bytes the ring has not overwritten.
  bool is_current(std::uint32_t shard, std::uint64_t offset) const;

  const std::vector<SsdShardRing>& shards() const { return shards_; }
  std::size_t index_size() const { return index_.size(); }
  std::uint32_t next_shard() const { return next_shard_; }

 private:
  explicit SsdRingBuffer(std::vector<SsdShardRing> shards) : shards_(std::move(shards)) {}

  // Moves shard `s`'s tail to `new_tail` and drops the placements before it.
  void evict_until(std::uint32_t s, std::uint64_t new_tail);

  std::vector<SsdShardRing> shards_;
  std::unordered_map<common::BlockKey, SsdEntryState> index_;
  std::uint32_t next_shard_ = 0;
};

}  // namespace nimbra::core::backing
