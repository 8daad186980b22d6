// The remote fetch's side of a peer server besides the block query: one
// cached gRPC client per peer, the RDMA connection set-up (one attempt per
// peer at a time, shared by concurrent fetches) and the fire-and-forget
// release of the peer's transfer lock.
//
// A peer is named by its node name as the MetaServer reported it (the peer's
// `addr` option); the same text keys its client, its connection attempts and
// its RDMA connection. Only names of the form host:port (an "http://" prefix
// tolerated) are dialled: see is_peer_address.
//
// Every call to a peer is bounded (PeerCallLimits): a peer that accepts the
// call and never answers fails it like any other failed call, so it holds
// neither a fetch nor the connection permit of that peer for longer.
//
// Thread safety: PeerClientCache and ConnectGroup may be used from any number
// of concurrent fetches. Their locks are held only for a lookup or an update,
// never across a call to the peer or to the engine.
//
// Log target: nimbra_core::backing::rdma_fetch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "common/src/runtime/semaphore.h"
#include "common/src/sync/mutex.h"
#include "core/src/backing/rdma_fetch_ports.h"

namespace nimbra::core::backing {

struct PeerCallLimits {
  PeerClient::Duration handshake = std::chrono::seconds(10);
  PeerClient::Duration query = std::chrono::seconds(10);
  PeerClient::Duration release = std::chrono::seconds(10);
};

// Whether `address` names a peer as host:port: an optional "http://", then a
// host name (letters, digits, '-', '.', '_'; at most 253 bytes), an IPv4
// address or a bracketed IPv6 address (at most 45 characters within the
// brackets, the longest an IPv6 address is written), then ':' and a port from
// 1 to 65535; nothing else. A longer name is no address anyone can dial.
bool is_peer_address(std::string_view address);

// "http://" + address, unless it already starts with "http://" or "https://".
std::string peer_url(std::string_view address);

// peer_clients: the cached client of every peer, keyed by the address text
// exactly as given (with and without "http://" are two entries). Entries are
// never removed.
class PeerClientCache {
 public:
  explicit PeerClientCache(PeerClientFactory factory) : factory_(std::move(factory)) {}

  // The cached client, or a new one; "invalid remote address: {}" when the
  // factory refuses the URL (nothing is cached then).
  std::expected<std::shared_ptr<PeerClient>, std::string> get_or_create_channel(const std::string& remote);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    common::SharedMutex mu;
    std::unordered_map<std::string, std::shared_ptr<PeerClient>> clients NIMBRA_GUARDED_BY(mu);
  };
  Shard& shard_for(const std::string& remote);

  PeerClientFactory factory_;
  std::array<Shard, kShards> shards_;
};

// connect_group: the single-flight group of connection attempts by peer.
class ConnectGroup {
 public:
  struct Cell {
    std::atomic<bool> initialised{false};  // set once, by the holder of the permit
    common::rt::Semaphore permit{1};
  };
  // The cell of `remote`, made on first use.
  std::shared_ptr<Cell> cell_for(const std::string& remote);
  // Removes the entry of `remote` when it still holds `cell`.
  void forget(const std::string& remote, const std::shared_ptr<Cell>& cell);
  std::size_t size();

 private:
  common::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cell>> cells_ NIMBRA_GUARDED_BY(mu_);
};

namespace rdma_fetch {

// Makes sure an RDMA connection to `remote` exists, handshaking through the
// peer's RdmaHandshake when needed; one attempt per peer at a time, waiting
// callers share its success. Error texts: "RDMA prepare: {}", "handshake to
// this peer already in progress", "invalid remote address: {}",
// "RdmaHandshake RPC failed: {}", and those of finish_handshake. A failed
// attempt is rolled back (abort_handshake).
asio::awaitable<std::expected<void, std::string>> ensure_connected(std::shared_ptr<RdmaFetchEngine> engine,
                                                                    std::string remote, std::string requester_id,
                                                                    PeerClientCache& peer_clients,
                                                                    ConnectGroup& connect_group,
                                                                    PeerCallLimits limits);

// "server returned empty handshake_metadata", "invalid metadata: {}", or the
// engine's refusal text.
std::expected<void, std::string> finish_handshake(RdmaFetchEngine& engine, const std::string& remote,
                                                  const LocalHandshake& local, std::span<const std::uint8_t> remote_meta);

// Starts a detached task that releases the session's lock once (no retry),
// logging a failure at warn "ReleaseTransferLock failed for session {}: {}".
// An empty session id sends nothing.
void spawn_release_lock(std::shared_ptr<PeerClient> client, std::string transfer_session_id,
                        PeerClient::Duration limit);

}  // namespace rdma_fetch
}  // namespace nimbra::core::backing
