// Which cached blocks a peer's QueryBlocksForTransfer may lock, so that what
// one request costs this server is bounded by what it can lock, not by how
// many hashes it names:
//  - only the first `cache.size()` hashes are looked at: the cache holds no
//    more blocks than that, so a longer prefix cannot be found whole, and the
//    list built here never outgrows the cache;
//  - a hash repeated among them is looked up once (its block is locked once);
//  - the namespace is never copied per hash (lookups go over views);
//  - hits are taken in request order while the reply can still describe
//    them (transfer_block_record_bound per block, within `reply_byte_limit`):
//    the first hit that would not fit ends the run, so nothing is locked that
//    the reply could not carry.
// Keys (namespace and hash copies) are built only for the blocks taken.
//
// Thread safety: as ReadCache; the caller keeps `hashes` alive for the call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/cache/read_cache.h"
#include "core/src/storage/transfer_reply_size.h"

namespace nimbra::core {

// The first `limit` hashes with every repeat of an earlier one left out, in
// request order (views into `hashes`).
std::vector<BlockHashView> first_distinct_hashes(std::span<const BlockHashView> hashes, std::size_t limit);

// The found blocks as described above, in request order.
std::vector<CacheEntry> find_blocks_for_transfer(ReadCache& cache, std::string_view namespace_,
                                                 std::span<const BlockHashView> hashes,
                                                 std::size_t reply_byte_limit = kTransferReplyByteLimit);

}  // namespace nimbra::core
