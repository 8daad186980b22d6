// The memory side of one remote fetch: which blocks of a peer's reply are
// read, into which local pinned memory, by which RDMA reads, and how the read
// bytes become sealed blocks.
//
// What is asked: the leading hashes whose blocks, of the loader's layout, fit
// the fetch's byte limit together, in requests of at most as many blocks as
// one reply can describe within the peer's message limit (plan_fetch).
//
// A peer's reply is untrusted. Only its leading blocks whose hashes are, in
// order, the hashes asked are read (the first block that is not the next hash
// asked ends the accepted list), only as many of them as fit the fetch's byte
// limit, and only while each block's slots are those of the loader's layout
// (slot count, K size, V size: what a save of the loader would keep), checked
// before anything is allocated; a peer's NUMA node that is unknown or has no
// pool here is replaced by a local node before allocating.
//
// Memory: one pinned allocation (slab) per local node and fetch, sized to the
// sum of the node's segments; segments are carved back to back. Every
// segment, and every block rebuilt from them, holds a shared handle on its
// slab, so a slab returns to its pool only when its last block is gone.
//
// Pure functions over their arguments, except for the allocation callback;
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/numa/numa_node.h"
#include "core/src/backing/rdma_fetch_ports.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/block/block_layout.h"
#include "core/src/storage/prefetch/prefetch_ports.h"
#include "core/src/storage/transfer_reply_size.h"

namespace nimbra::core::backing {

// Maps a peer's NUMA node number to a node of this host's pools.
class NumaPlacement {
 public:
  // `local_nodes`: the nodes with pools, ascending; empty for one global pool
  // (the node is then passed on unchanged; the pool ignores it).
  explicit NumaPlacement(std::vector<common::numa::NumaNode> local_nodes = {})
      : local_nodes_(std::move(local_nodes)) {}
  // The peer's node when this host has a pool on it, else the first local node.
  common::numa::NumaNode place(std::uint32_t peer_node) const;

 private:
  std::vector<common::numa::NumaNode> local_nodes_;
};

// Bytes a slot makes the fetch read: K when non-empty, V when non-empty and
// its address non-null; saturating.
std::uint64_t slot_read_bytes(const PeerSlot& slot);
// Bytes a slot reports (K + V, as the peer gave them); saturating.
std::uint64_t slot_reported_bytes(const PeerSlot& slot);

// Why `block` cannot be loaded with `layout`, or nothing when it can: "{} slots
// where {} are expected", "slot {}: K of {} bytes where {} are expected",
// "slot {}: no V part where {} bytes are expected", "slot {}: V of {} bytes
// where {} are expected", "slot {}: a V part of {} bytes where none is
// expected". The segments compared are those the fetch would read.
std::optional<std::string> layout_mismatch(const PeerBlock& block, const BlockLayout& layout);

struct AcceptedBlocks {
  std::size_t count = 0;           // leading reply blocks to read
  std::uint64_t read_bytes = 0;    // what reading them allocates
  std::size_t mismatch = SIZE_MAX; // index of the first block that was not the next hash asked
  bool over_limit = false;         // a block was left out for the byte limit
  std::size_t foreign = SIZE_MAX;  // index of the first block not of the layout
  std::string foreign_reason;      // why (layout_mismatch)
};
// The leading blocks of `reply` whose hashes are the hashes `asked`, in
// order, whose read bytes together stay within `max_bytes` and whose slots
// are those of `layout`; checked in that order for each block.
AcceptedBlocks accept_reply_blocks(std::span<const PeerBlock> reply, std::span<const Hash> asked,
                                   std::uint64_t max_bytes, const BlockLayout& layout);

// `hashes` with every repeat of an earlier hash left out, in order. A prefix
// may name a block twice; its block is asked for (and read) once, and the
// caller takes it for every position of its hash.
std::vector<Hash> distinct_hashes(std::vector<Hash> hashes);

struct FetchPlan {
  std::size_t blocks = 0;     // leading hashes to ask for; 0: not even one block fits the byte limit
  std::size_t per_query = 0;  // at most this many in one QueryBlocksForTransfer
};
// The leading `hashes` whose blocks of `layout` fit `max_bytes` together,
// asked in requests whose replies describe them within `reply_byte_limit`
// bytes (transfer_reply_size.h: the serving peer locks no more than that).
FetchPlan plan_fetch(std::span<const Hash> hashes, const BlockLayout& layout, std::uint64_t max_bytes,
                     std::size_t reply_byte_limit = kTransferReplyByteLimit);

// The longest reply an honest peer gives when asked for the blocks `asked`
// of `layout` (transfer_reply_receive_limit): what the fetch accepts as the
// answer of that one request; a longer reply is refused before it is decoded.
std::size_t query_reply_limit(std::span<const Hash> asked, const BlockLayout& layout);

using NumaBytes = std::map<common::numa::NumaNode, std::uint64_t>;

// Per local node, the bytes its segments take. Errors: "numa bytes overflow
// while summing K segments on {}" (or V).
std::expected<NumaBytes, std::string> sum_segment_bytes_by_numa(std::span<const PeerBlock> blocks,
                                                                const NumaPlacement& placement);

struct SegmentAlloc {
  PinnedAllocationRef allocation;
  std::byte* ptr = nullptr;
  std::uint64_t len = 0;
};

struct NumaSlab {
  PinnedAllocationRef allocation;
  std::uint64_t offset = 0;    // next free byte
  std::uint64_t capacity = 0;  // bytes asked for

  // Errors: "slab offset overflow while allocating {}: offset={} len={}
  // capacity={}", "slab exhausted while allocating {}: ...".
  std::expected<SegmentAlloc, std::string> allocate(std::uint64_t len, std::string_view label);
};

using NumaSlabs = std::map<common::numa::NumaNode, NumaSlab>;

// One slab per node with bytes; "failed to allocate slab ({} bytes) for {}"
// (the slabs made before are released).
std::expected<NumaSlabs, std::string> allocate_numa_slabs(const NumaBytes& bytes, const AllocateFn& allocate);

// "missing slab for {} while allocating {}", or the slab's own errors.
std::expected<SegmentAlloc, std::string> alloc_segment_from_slab(NumaSlabs& slabs, common::numa::NumaNode node,
                                                                 std::uint64_t len, std::string_view label);

struct BlockPlan {
  Hash hash;
  std::vector<std::vector<SegmentAlloc>> slots;  // K first when present, then V
};

struct ReadPlan {
  std::vector<BlockPlan> blocks;
  std::vector<TransferDesc> descs;  // in carving order
  std::uint64_t slots = 0;
};

// Carves every segment of `blocks` from the slabs and describes its read.
// Errors: "remote K ptr is null" and the carving errors.
std::expected<ReadPlan, std::string> build_read_plan(std::span<const PeerBlock> blocks, NumaSlabs& slabs,
                                                     const NumaPlacement& placement);

// The plan's blocks as sealed blocks keyed by (namespace, hash), plan order:
// no per-slot NUMA list, one RawBlock per slot over its segments.
FetchedBlocks rebuild_blocks(const std::string& namespace_, ReadPlan& plan);

// How long the reads may take under a peer lock of `lock_timeout_secs`:
// L - 60 s from 71 s on; below that 10 s, or half the lock when that is
// shorter, so the wait always ends before the lock does.
std::chrono::milliseconds read_time_limit(std::uint32_t lock_timeout_secs);

}  // namespace nimbra::core::backing
