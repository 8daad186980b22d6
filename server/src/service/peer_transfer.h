// The records that describe cached blocks to a peer that will read them by
// RDMA: per slot the K and V segments' host addresses and lengths in this
// server's pinned memory (V 0/0 for a contiguous slot) and the slot's NUMA
// node (all ones when the block records none).
//
// Pure; thread-safe as long as the blocks are held.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/src/block/raw_block.h"
#include "core/src/cache/read_cache.h"
#include "proto/nimbra.pb.h"

namespace nimbra::server::service {

TransferSlotInfo build_transfer_slot_info(const core::RawBlockRef& slot, std::uint32_t numa_node);
TransferBlockInfo build_transfer_block_info(const core::CacheEntry& entry);

// The whole seconds of the transfer-lock timeout as peers are told them:
// saturated at the 32-bit maximum, so a long lock never reads as a short one.
std::uint32_t lock_timeout_secs(std::chrono::nanoseconds timeout);

}  // namespace nimbra::server::service
