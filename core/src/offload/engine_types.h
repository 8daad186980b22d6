// The values that cross the engine facade (NimboEngine) besides EngineError:
// a registration batch, one layer of a save, one lease of a load, the answer
// of a prefix query and that of a transfer-lock request.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/block/sealed_block.h"
#include "core/src/cache/read_cache.h"
#include "core/src/lease/query_lease_id.h"

namespace nimbra::core {

using BlockHash = std::vector<std::uint8_t>;

// The layers of one GPU of an instance, as a registration batch carries them.
// The eight per-layer lists run in request order and must all have as many
// entries as layer_names. size_bytes[i] is the usable size of layer i: the
// bytes from data_ptrs[i] to the end of the tensor's storage.
struct ContextLayerBatch {
  std::string instance_id;
  std::string namespace_;
  std::int32_t device_id = 0;
  std::uint64_t tp_rank = 0;
  std::uint64_t pp_rank = 0;
  std::uint64_t tp_size = 0;
  std::uint64_t world_size = 0;
  std::uint64_t num_layers = 0;
  std::vector<std::string> layer_names;
  std::vector<std::uint64_t> layer_ids;
  std::vector<std::uint64_t> data_ptrs;
  std::vector<std::uint64_t> size_bytes;
  std::vector<std::uint64_t> num_blocks;
  std::vector<std::uint64_t> bytes_per_block;
  std::vector<std::uint64_t> kv_stride_bytes;
  std::vector<std::uint64_t> segments;
};

// One layer of a save; the i-th id and the i-th hash describe the same block.
struct LayerSave {
  std::string layer_name;
  std::vector<std::int32_t> block_ids;
  std::vector<BlockHash> block_hashes;
};

// One lease of a load: its blocks go to these GPU block ids, in order
// (negative ids are skipped).
struct LeaseLoad {
  QueryLeaseId lease;
  std::vector<std::int32_t> block_ids;
};

// The answer of a prefix query: a prefetch task for the request id is still
// running, or the leading requested blocks that are held.
struct PrefetchLoading {};
struct PrefetchReady {
  std::vector<SealedBlockRef> blocks;  // prefix order; its length is the hit count
  std::uint64_t missing = 0;           // requested blocks the answer does not cover
  std::uint64_t hit() const { return blocks.size(); }
};
using PrefetchStatus = std::variant<PrefetchLoading, PrefetchReady>;

// The serving side of a peer's remote fetch: the transfer session that pins
// the found blocks, and those blocks in request order.
struct TransferLockGrant {
  std::string session_id;
  std::vector<CacheEntry> blocks;
};

}  // namespace nimbra::core
