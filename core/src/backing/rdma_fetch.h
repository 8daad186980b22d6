// RdmaFetchStore: the remote tier of the prefetch tasks. It answers the
// prefetch scheduler's prefix question through the MetaServer and fetches the
// chosen peer's blocks by one-sided RDMA reads under the peer's transfer
// lock (rdma_fetch::rdma_fetch_task):
//
//   plan: each hash once (a repeat of an earlier hash is not asked again;
//   the caller takes its block for every position), the leading ones whose
//   blocks (of the loader's layout) fit the byte limit, in chunks whose
//   replies fit the peer's message limit
//   -> connect (RDMA handshake through the peer when not connected)
//   -> per chunk, in order, each under its own lock:
//      QueryBlocksForTransfer (the peer locks the blocks it has)
//      -> accept the reply's leading blocks that are the hashes asked, within
//         the byte limit, of the loader's layout -> one slab per local NUMA
//         node -> carve segments and describe their reads -> submit -> wait
//         (never past the peer's lock) -> rebuild sealed blocks -> release
//         the peer's lock (fire and forget)
//      until a chunk comes back short (or fails).
//
// The fetch never fails towards its caller: every failure is logged at warn,
// counted in nimbra_rdma_fetch_total{status="error"} and ends the fetch with
// the blocks of the chunks read before it (none when the first chunk fails).
// A failed transfer (the engine refused the reads, a batch failed, or the
// reads did not end in time) also drops the RDMA connection to the peer, so
// that the next fetch handshakes anew; a failure before the transfer (this
// server's pool could not give a slab, the peer's reply could not be carved)
// ends this fetch alone, and concurrent fetches from the peer go on. A
// successful fetch logs one summary over all its chunks.
//
// Memory safety of failed reads: once reads were handed to the engine, their
// slabs stay reserved until every posted batch has answered or was flushed,
// even when the fetch gave up earlier (time limit, failed batch); a detached
// task holds them until then.
//
// Peer names from the MetaServer are dialled only in host:port form ("http://"
// tolerated); query_prefix drops any other entry, with one warning per reply
// (the count and one clipped example). Every text a peer or the MetaServer
// chose is clipped (common::clipped) where the fetch logs it.
//
// Thread safety: the store is immutable after construction apart from its
// client cache and connect group (see rdma_peer_clients.h); any number of
// fetches may run concurrently. Each fetch's working data is its own.
//
// Log target: nimbra_core::backing::rdma_fetch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/numa/numa_node.h"
#include "core/src/backing/rdma_fetch_plan.h"
#include "core/src/backing/rdma_fetch_ports.h"
#include "core/src/backing/rdma_peer_clients.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/internode/metaserver_client.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/storage/prefetch/prefetch_ports.h"
#include "core/src/storage/transfer_reply_size.h"

namespace nimbra::core::backing {

struct RdmaFetchOptions {
  PeerCallLimits limits;
  // Pinned bytes one fetch may allocate; blocks beyond it are not asked for.
  std::uint64_t max_fetch_bytes = UINT64_MAX;
  // Bytes of block records one peer reply may carry (the serving peer's
  // bound); smaller in tests, to split short prefixes.
  std::size_t reply_byte_limit = kTransferReplyByteLimit;
  // The nodes with pools (ascending); empty for one global pool.
  std::vector<common::numa::NumaNode> local_nodes;
  // Where the fetch records; null: metrics::core_metrics(). Must outlive the
  // store.
  const metrics::CoreMetrics* metrics = nullptr;
};

// What one fetch uses of its store.
struct RdmaFetchContext {
  std::shared_ptr<RdmaFetchEngine> engine;
  AllocateFn allocate;
  PeerClientCache* peer_clients = nullptr;
  ConnectGroup* connect_group = nullptr;
  NumaPlacement placement;
  PeerCallLimits limits;
  std::uint64_t max_fetch_bytes = UINT64_MAX;
  std::size_t reply_byte_limit = kTransferReplyByteLimit;
  const metrics::CoreMetrics* metrics = nullptr;
};

class RdmaFetchStore final : public RemotePrefixSource {
 public:
  // Logs at info "RDMA remote fetch enabled (advertise={})".
  RdmaFetchStore(std::shared_ptr<MetaServerClient> metaserver, std::shared_ptr<RdmaFetchEngine> engine,
                 AllocateFn allocate, std::string advertise, PeerClientFactory peer_clients,
                 RdmaFetchOptions options = {});

  const std::string& node_name() const override { return advertise_; }
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) override;
  asio::awaitable<RemoteFetch> fetch(std::string node, std::string req_id, std::string namespace_,
                                     std::vector<std::vector<std::uint8_t>> hashes, BlockLayoutRef layout) override;

  PeerClientCache& peer_clients() { return *peer_clients_; }
  ConnectGroup& connect_group() { return *connect_group_; }

 private:
  const std::string advertise_;
  const std::shared_ptr<MetaServerClient> metaserver_;
  const std::shared_ptr<RdmaFetchEngine> engine_;
  const AllocateFn allocate_;
  const std::unique_ptr<PeerClientCache> peer_clients_;
  const std::unique_ptr<ConnectGroup> connect_group_;
  const RdmaFetchOptions options_;
};

namespace rdma_fetch {

// One fetch of `hashes` from `remote`, blocks of `layout` only;
// `requester_id` is this server's node name. The pairs read, in reply order
// (possibly none): a leading run of the distinct hashes, one pair per block;
// and how many of those hashes the fetch planned to read.
asio::awaitable<RemoteFetch> rdma_fetch_task(std::string remote, std::string req_id, std::string requester_id,
                                             std::string namespace_, std::vector<Hash> hashes, BlockLayoutRef layout,
                                             RdmaFetchContext ctx);

}  // namespace rdma_fetch
}  // namespace nimbra::core::backing
