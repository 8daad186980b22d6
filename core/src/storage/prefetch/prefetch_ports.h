// What the prefetch scheduler uses of the slower tiers. The storage engine
// adapts the SSD backing store (the same calls and types) and the
// remote-fetch store (MetaServer client plus RDMA fetch) to these; tests use
// fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/block/block_key.h"
#include "common/src/runtime/oneshot.h"
#include "core/src/block/block_layout.h"
#include "core/src/cache/read_cache.h"

namespace nimbra::core {

using FetchedBlocks = std::vector<CacheEntry>;

// What a remote fetch read: the pairs, and how many distinct blocks it set
// out to read (those its plan took within its byte limit; all it was asked
// when no plan could be made). Fewer pairs than planned is a short fetch.
struct RemoteFetch {
  FetchedBlocks blocks;
  std::uint64_t planned = 0;
};

class SsdPrefetchStore {
 public:
  virtual ~SsdPrefetchStore() = default;
  // Under the store's lock: how many leading keys are committed on SSD and
  // not yet overwritten.
  virtual std::size_t committed_prefix_len(std::span<const common::BlockKey> keys) = 0;
  // Queues the read of the leading keys still committed (counted again) and
  // returns their count and the receiver of the blocks read (an empty list
  // when there was nothing to read or the queue was full).
  virtual std::pair<std::size_t, common::rt::oneshot::Receiver<FetchedBlocks>> submit_prefix(
      std::vector<common::BlockKey> keys) = 0;
};

struct NodePrefix {
  std::string node;         // the server's node name
  std::uint32_t prefix = 0;  // longest prefix of the asked hashes it holds
};

class RemotePrefixSource {
 public:
  virtual ~RemotePrefixSource() = default;
  // The name under which this server is known to the MetaServer and peers.
  virtual const std::string& node_name() const = 0;
  // The MetaServer's prefix index: per server, its prefix of `hashes`.
  virtual asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) = 0;
  // Fetches the blocks of `hashes` from `node` by RDMA under its transfer
  // lock; the pairs read (possibly none): a leading run of `hashes` with
  // repeats left out (one pair per block), every block of `layout` (blocks
  // of another layout are not read), and how many it planned to read.
  // Failures are logged by the fetch.
  virtual asio::awaitable<RemoteFetch> fetch(std::string node, std::string req_id, std::string namespace_,
                                               std::vector<std::vector<std::uint8_t>> hashes,
                                               BlockLayoutRef layout) = 0;
};

}  // namespace nimbra::core
