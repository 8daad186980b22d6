// How the server plugs the remote block fetch into the storage engine: the
// peer servers' nimbra.Engine methods through the generated gRPC client
// (GrpcPeerClient, each call bounded on the client side), the RDMA transfer
// engine behind the storage engine's RdmaTransport (FetchEngineAdapter), and
// the RdmaFetchStore built from them once the MetaServer client and the
// transport both exist.
//
// Thread safety: the adapters are immutable; their methods may be called from
// any thread. Peer call callbacks run on the given Executor and only hand the
// result over.
#pragma once

#include <memory>
#include <string>

#include "core/src/backing/rdma_fetch.h"
#include "core/src/backing/rdma_fetch_ports.h"
#include "core/src/offload/nimbo_engine.h"
#include "proto/src/client/engine_client.h"
#include "proto/src/executor/executor.h"
#include "transfer/src/engine/transfer_engine.h"

namespace nimbra::server::remote_fetch {

class GrpcPeerClient final : public core::backing::PeerClient {
 public:
  explicit GrpcPeerClient(proto::EngineClient client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<std::vector<std::uint8_t>, core::backing::PeerCallError>> rdma_handshake(
      std::string requester_id, std::vector<std::uint8_t> metadata, Duration limit) override;
  asio::awaitable<std::expected<core::backing::PeerLockReply, core::backing::PeerCallError>>
  query_blocks_for_transfer(std::string namespace_, std::vector<core::backing::Hash> hashes, std::string requester_id,
                            std::size_t reply_limit, Duration limit) override;
  asio::awaitable<std::expected<void, core::backing::PeerCallError>> release_transfer_lock(std::string session_id,
                                                                                          Duration limit) override;

 private:
  const proto::EngineClient client_;
};

// Clients over lazily connecting channels (5 s connect timeout) whose
// callbacks run on `executor`.
core::backing::PeerClientFactory grpc_peer_clients(proto::Executor executor);

// A peer's reply as the fetch reads it.
core::backing::PeerLockReply to_lock_reply(const QueryBlocksForTransferResponse& reply);

class FetchEngineAdapter final : public core::backing::RdmaFetchEngine {
 public:
  explicit FetchEngineAdapter(std::shared_ptr<transfer::TransferEngine> engine) : engine_(std::move(engine)) {}

  std::expected<core::backing::PrepareOutcome, std::string> get_or_prepare(const std::string& peer) override;
  std::expected<void, core::backing::CompleteFailure> complete_handshake(
      const std::string& peer, const core::backing::LocalHandshake& local,
      std::span<const std::uint8_t> remote) override;
  void abort_handshake(const std::string& peer, const core::backing::LocalHandshake& local) override;
  void invalidate_connection(const std::string& peer) override;
  core::backing::BatchSubmission batch_read(const std::string& peer,
                                            std::span<const core::backing::TransferDesc> descs) override;

 private:
  const std::shared_ptr<transfer::TransferEngine> engine_;
};

// Fills the storage engine's remote-fetch seam. One fetch reads at most half
// of the pinned pool, so no peer's reply can empty the local cache.
void install_remote_fetch(core::NimboEngineSeams& seams, proto::Executor executor);

}  // namespace nimbra::server::remote_fetch
