/*
 * Does the arithmetic and bookkeeping of a remote fetch without any I/O: what to ask for, how much
 * of a reply to accept, where the bytes land and how long the reads may take. Accepted blocks pass
 * through sum_segment_bytes_by_numa, allocate_numa_slabs and build_read_plan in that order, and
 * through rebuild_blocks once the reads have ended. The summing and carving steps must choose the
 * same segments and the same nodes, because each slab is allocated at exactly the summed size.
 * Running state lives in the slabs' offsets and in the ReadPlan, which belong to the caller.
 */
#include "core/src/backing/rdma_fetch_plan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/src/block/raw_block.h"
#include "core/src/block/sealed_block.h"
#include "core/src/storage/transfer_lookup.h"

namespace nimbra::core::backing {

using common::numa::NumaNode;

// Must give the same answer while summing and while carving, or a segment finds no slab. With
// local nodes 0 and 1, peer node 1 stays 1, while peer node 3 or an unknown node becomes 0.
NumaNode NumaPlacement::place(std::uint32_t peer_node) const {
  const NumaNode node(peer_node);
  // Without a node list the peer's number passes through unchanged, even when it is unknown.
  if (local_nodes_.empty()) return node;
  if (!node.is_unknown() && std::find(local_nodes_.begin(), local_nodes_.end(), node) != local_nodes_.end()) {
    return node;
  }
  return local_nodes_.front();
}

// V counts only when it has an address, as build_read_plan skips it otherwise: K 4096 and V 512
// with a null v_ptr give 4096.
std::uint64_t slot_read_bytes(const PeerSlot& slot) {
  const std::uint64_t v = slot.v_ptr != 0 ? slot.v_size : 0;
  return saturating_add(slot.k_size, v);
}

// Unlike slot_read_bytes, this counts V even when it has no address.
std::uint64_t slot_reported_bytes(const PeerSlot& slot) { return saturating_add(slot.k_size, slot.v_size); }

std::optional<std::string> layout_mismatch(const PeerBlock& block, const BlockLayout& layout) {
  if (block.slots.size() != layout.slots.size()) {
    return fmt::format("{} slots where {} are expected", block.slots.size(), layout.slots.size());
  }
  for (std::size_t i = 0; i < block.slots.size(); ++i) {
    const PeerSlot& slot = block.slots[i];
    // What the read takes of the slot (build_read_plan): K when non-empty,
    // V when non-empty and addressed.
    const std::uint64_t v = slot.v_ptr != 0 ? slot.v_size : 0;
    if (std::optional<std::string> reason = slot_shape_mismatch(slot.k_size, v, layout.slots[i])) {
      return fmt::format("slot {}: {}", i, *reason);
    }
  }
  return std::nullopt;
}

// Compares reply and request position by position and stops at the first block that fails a test,
// so the accepted blocks are a leading run. With max_bytes 100 and blocks of 40 bytes, the totals
// 40 and 80 pass and 120 does not: count is 2, read_bytes 80 and over_limit is set.
AcceptedBlocks accept_reply_blocks(std::span<const PeerBlock> reply, std::span<const Hash> asked,
                                   std::uint64_t max_bytes, const BlockLayout& layout) {
  AcceptedBlocks accepted;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // A reply longer than the request also ends here, at index asked.size().
    if (i >= asked.size() || reply[i].hash != asked[i]) {
      accepted.mismatch = i;
      break;
    }
    std::uint64_t bytes = 0;
    for (const PeerSlot& slot : reply[i].slots) bytes = saturating_add(bytes, slot_read_bytes(slot));
    // Saturates because a wrapped total would look small and pass the limit. The limit is tested
    // before the layout, so a block failing both is reported as over_limit.
    const std::uint64_t total = saturating_add(accepted.read_bytes, bytes);
    if (total > max_bytes) {
      accepted.over_limit = true;
      break;
    }
    if (std::optional<std::string> reason = layout_mismatch(reply[i], layout)) {
      accepted.foreign = i;
      accepted.foreign_reason = std::move(*reason);
      break;
    }
    accepted.read_bytes = total;
    accepted.count = i + 1;
  }
  return accepted;
}

std::vector<Hash> distinct_hashes(std::vector<Hash> hashes) {
  // The views point into `hashes`, which must stay alive and unmodified until the copies below are
  // made.
  const std::vector<BlockHashView> views(hashes.begin(), hashes.end());
  const std::vector<BlockHashView> distinct = first_distinct_hashes(views, views.size());
  if (distinct.size() == hashes.size()) return hashes;
  std::vector<Hash> out;
  out.reserve(distinct.size());
  for (const BlockHashView hash : distinct) out.emplace_back(hash.begin(), hash.end());
  return out;
}

FetchPlan plan_fetch(std::span<const Hash> hashes, const BlockLayout& layout, std::uint64_t max_bytes,
                     std::size_t reply_byte_limit) {
  FetchPlan plan;
  const std::uint64_t block_bytes = layout.block_bytes();
  // A layout of zero bytes would divide by zero, so it counts as unlimited. Otherwise only whole
  // blocks fit: 100 bytes with blocks of 30 give 3.
  const std::uint64_t fitting = block_bytes == 0 ? UINT64_MAX : max_bytes / block_bytes;
  plan.blocks = static_cast<std::size_t>(std::min<std::uint64_t>(hashes.size(), fitting));
  // Every request is sized for the longest hash among those asked.
  std::size_t hash_len = 0;
  for (std::size_t i = 0; i < plan.blocks; ++i) hash_len = std::max(hash_len, hashes[i].size());
  const std::size_t record = transfer_block_record_bound(hash_len, layout.slots.size());
  // At least one block per query, even if its record bound exceeds the limit; zero would leave the
  // fetch unable to advance.
  plan.per_query = std::max<std::size_t>(1, reply_byte_limit / record);
  return plan;
}

std::size_t query_reply_limit(std::span<const Hash> asked, const BlockLayout& layout) {
  std::size_t hash_bytes = 0;
  // Clamped at each step to one past the message limit, so the sum cannot wrap however many hashes
  // are asked, yet an oversized total still shows as above the limit.
  for (const Hash& hash : asked) hash_bytes = std::min(hash_bytes + hash.size(), kEngineMessageLimit + 1);
  return transfer_reply_receive_limit(asked.size(), hash_bytes, layout.slots.size());
}

std::expected<NumaBytes, std::string> sum_segment_bytes_by_numa(std::span<const PeerBlock> blocks,
                                                                const NumaPlacement& placement) {
  NumaBytes bytes;
  auto add = [&bytes](NumaNode node, std::uint64_t len, std::string_view which) -> std::expected<void, std::string> {
    std::uint64_t& sum = bytes[node];
    // Tested before adding, since an unsigned sum would wrap silently and lead to a slab that is
    // too small.
    if (len > UINT64_MAX - sum) {
      return std::unexpected(fmt::format("numa bytes overflow while summing {} segments on {}", which, node));
    }
    sum += len;
    return {};
  };
  for (const PeerBlock& block : blocks) {
    for (const PeerSlot& slot : block.slots) {
      const NumaNode node = placement.place(slot.numa_node);
      if (slot.k_size > 0) {
        if (auto ok = add(node, slot.k_size, "K"); !ok) return std::unexpected(std::move(ok).error());
      }
      // Same condition as in build_read_plan; counting an unaddressed V here would reserve slab
      // bytes that no read fills.
      if (slot.v_size > 0 && slot.v_ptr != 0) {
        if (auto ok = add(node, slot.v_size, "V"); !ok) return std::unexpected(std::move(ok).error());
      }
    }
  }
  return bytes;
}

// Hands out consecutive ranges and takes none back. With capacity 100, a K of 60 starts at 0, a V
// of 40 at 60, and one more byte is refused. A refusal leaves the offset unchanged.
std::expected<SegmentAlloc, std::string> NumaSlab::allocate(std::uint64_t len, std::string_view label) {
  // Guards the next test, where a wrapped offset + len could appear to fit.
  if (len > UINT64_MAX - offset) {
    return std::unexpected(fmt::format("slab offset overflow while allocating {}: offset={} len={} capacity={}",
                                       label, offset, len, capacity));
  }
  if (offset + len > capacity) {
    return std::unexpected(fmt::format("slab exhausted while allocating {}: offset={} len={} capacity={}", label,
                                       offset, len, capacity));
  }
  // Each segment carries its own reference to the slab's allocation, so it does not depend on the
  // NumaSlab staying around.
  SegmentAlloc segment{allocation, allocation->ptr() + offset, len};
  offset += len;
  return segment;
}

std::expected<NumaSlabs, std::string> allocate_numa_slabs(const NumaBytes& bytes, const AllocateFn& allocate) {
  NumaSlabs slabs;
  for (const auto& [node, sum] : bytes) {
    if (sum == 0) continue;
    // An empty allocate function is treated like a failed allocation. Either failure drops the
    // slabs already gathered for other nodes.
    PinnedAllocationRef allocation = allocate ? allocate(sum, node) : nullptr;
    if (!allocation) return std::unexpected(fmt::format("failed to allocate slab ({} bytes) for {}", sum, node));
    slabs.emplace(node, NumaSlab{std::move(allocation), 0, sum});
  }
  return slabs;
}

std::expected<SegmentAlloc, std::string> alloc_segment_from_slab(NumaSlabs& slabs, NumaNode node, std::uint64_t len,
                                                                 std::string_view label) {
  const auto it = slabs.find(node);
  if (it == slabs.end()) return std::unexpected(fmt::format("missing slab for {} while allocating {}", node, label));
  return it->second.allocate(len, label);
}

// Appends K before V for each slot. The descriptors hold bare addresses, so the allocations
// referenced by the plan's segments must outlive the reads. After an error the slab offsets may
// already have advanced.
std::expected<ReadPlan, std::string> build_read_plan(std::span<const PeerBlock> blocks, NumaSlabs& slabs,
                                                     const NumaPlacement& placement) {
  ReadPlan plan;
  plan.blocks.reserve(blocks.size());
  for (const PeerBlock& block : blocks) {
    BlockPlan entry{block.hash, {}};
    entry.slots.reserve(block.slots.size());
    for (const PeerSlot& slot : block.slots) {
      const NumaNode node = placement.place(slot.numa_node);
      std::vector<SegmentAlloc> segments;
      if (slot.k_size != 0) {
        auto k = alloc_segment_from_slab(slabs, node, slot.k_size, "K");
        if (!k) return std::unexpected(std::move(k).error());
        if (slot.k_ptr == 0) return std::unexpected(std::string("remote K ptr is null"));
        plan.descs.push_back(TransferDesc{reinterpret_cast<std::uint64_t>(k->ptr), slot.k_ptr, slot.k_size});
        segments.push_back(std::move(*k));
      }
      if (slot.v_size != 0 && slot.v_ptr != 0) {
        auto v = alloc_segment_from_slab(slabs, node, slot.v_size, "V");
        if (!v) return std::unexpected(std::move(v).error());
        plan.descs.push_back(TransferDesc{reinterpret_cast<std::uint64_t>(v->ptr), slot.v_ptr, slot.v_size});
        segments.push_back(std::move(*v));
      }
      // Pushed even when empty, so that slot positions still match the peer's.
      entry.slots.push_back(std::move(segments));
    }
    plan.slots += block.slots.size();
    plan.blocks.push_back(std::move(entry));
  }
  return plan;
}

// Call only after the reads have succeeded, as the blocks become const here. Allocations and
// hashes are moved out of the plan, so it can be rebuilt only once.
FetchedBlocks rebuild_blocks(const std::string& namespace_, ReadPlan& plan) {
  FetchedBlocks out;
  out.reserve(plan.blocks.size());
  for (BlockPlan& block : plan.blocks) {
    std::vector<RawBlockRef> slots;
    slots.reserve(block.slots.size());
    for (std::vector<SegmentAlloc>& allocs : block.slots) {
      std::vector<Segment> segments;
      segments.reserve(allocs.size());
      for (SegmentAlloc& a : allocs) segments.push_back(Segment::cut(std::move(a.allocation), a.ptr, a.len));
      slots.push_back(std::make_shared<const RawBlock>(std::move(segments)));
    }
    out.emplace_back(common::BlockKey{namespace_, std::move(block.hash)},
                     std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::move(slots)));
  }
  plan.blocks.clear();
  return out;
}

// Keeps the wait shorter than any nonzero lock: 120 s gives 60 s, 71 s gives 11 s, 30 s gives 10 s
// and 8 s gives 4 s. A lock of 0 gives no time at all.
std::chrono::milliseconds read_time_limit(std::uint32_t lock_timeout_secs) {
  using std::chrono::milliseconds;
  const milliseconds lock{static_cast<std::int64_t>(lock_timeout_secs) * 1000};
  // At 70 s both formulas would give 10 s, so the limit never drops as the lock time grows.
  if (lock_timeout_secs >= 71) return lock - milliseconds(60'000);
  return std::min(milliseconds(10'000), lock / 2);
}

}  // namespace nimbra::core::backing
