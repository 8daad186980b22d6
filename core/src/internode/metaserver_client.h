// MetaServerClient: what the storage engine and its workers use of the
// MetaServer registration client (the hash index shared by all servers).
//
// The client owns a bounded command queue and a registration loop task that
// heartbeats this server's node session and sends the queued registrations
// and withdrawals. The storage engine creates it through a factory (the gRPC
// client lives outside this module) and shares it with the insert worker
// (registrations) and the remote-fetch store (prefix queries); the engine
// itself withdraws the hashes of evicted blocks.
//
// Contract for implementations:
//  - try_register_namespace and try_unregister never block and never report
//    to the caller: a full queue or an ended loop drops the command with the
//    client's own log line and counter.
//  - stop() ends the registration loop (idempotent, never blocks); commands
//    queued afterwards are dropped as after the loop has exited. Dropping the
//    last handle does the same. Neither unregisters the node session.
//  - shutdown() is the orderly end at the server's teardown: the loop
//    unregisters the node session and ends; bounded (a few seconds at most),
//    it returns silently when the loop cannot be reached in time.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/block/block_key.h"
#include "common/src/error/result.h"
#include "core/src/storage/prefetch/prefetch_ports.h"
#include "core/src/storage/write_path/ports.h"

namespace nimbra::core {

class MetaServerClient : public HashRegistrar {
 public:
  // Queues one withdrawal of `keys`, grouped by namespace.
  virtual void try_unregister(std::span<const common::BlockKey> keys) = 0;

  // One QueryPrefixBlocks call: per server, the length of the longest prefix
  // of `hashes` it holds; or the failure text.
  virtual asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) = 0;

  // Ends the registration loop.
  virtual void stop() = 0;

  // Unregisters the node session and ends the registration loop, bounded.
  // Clients without a session at the MetaServer only stop.
  virtual asio::awaitable<void> shutdown() {
    stop();
    co_return;
  }
};

// Creates the client and starts its loop on the current runtime:
// (MetaServer address, advertise address, queue depth) -> client or failure
// text.
using MetaServerClientFactory = std::function<common::TextResult<std::shared_ptr<MetaServerClient>>(
    const std::string& addr, const std::string& advertise, std::uint64_t queue_depth)>;

}  // namespace nimbra::core
