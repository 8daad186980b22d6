// EngineClient: this server's client of the nimbra.Engine service of a peer
// server, for the three methods that fetching blocks from a peer uses.
//
// Each operation is one unary call (see unary_call.h for how replies are
// judged); a reply may be as long as the server may send
// (kEngineClientReceiveLimit, message_limits.h), so that the longest
// QueryBlocksForTransfer answer a peer gives is read, and the channel of
// for_peer() takes no longer message (see channel.h). No deadline header,
// retry or metadata is added; the timed forms bound the call on the client
// side. Copies share the channel and may be used concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/nimbra.pb.h"
#include "proto/src/client/channel.h"
#include "proto/src/client/unary_call.h"
#include "proto/src/rpc/message_limits.h"

namespace nimbra::proto {

// What gRPC may hold for replies arriving on all peer channels of the
// process together: four replies at the message limit. A server runs a few
// fetches at once, and the half-pool rule lets two fetches near the limit
// run against one peer; every peer a MetaServer names, hostile or not,
// draws from this one bound rather than adding its own.
inline constexpr std::size_t kPeerChannelsMemoryQuota = 4 * kEngineClientReceiveLimit;

// The quota every for_peer() channel shares, made on the first call (take
// it once at start-up, so that no later channel waits on gRPC's global lock
// to make it). Never destroyed.
const grpc::ResourceQuota& peer_channels_quota();

class EngineClient {
 public:
  EngineClient(std::shared_ptr<grpc::Channel> channel, Executor executor)
      : channel_(std::move(channel)), executor_(std::move(executor)) {}

  // A client over a lazily connecting channel to the peer named `node_name`
  // (see peer_uri()), each connection attempt bounded by
  // kPeerConnectTimeout, its memory drawn from peer_channels_quota(). Fails
  // only for a name that makes no valid URI.
  [[nodiscard]] static std::expected<EngineClient, std::string> for_peer(std::string_view node_name,
                                                                         Executor executor);

  void rdma_handshake(const RdmaHandshakeRequest& request, Callback<RdmaHandshakeResponse> done) const;
  void query_blocks_for_transfer(const QueryBlocksForTransferRequest& request,
                                 Callback<QueryBlocksForTransferResponse> done) const;
  void release_transfer_lock(const ReleaseTransferLockRequest& request,
                             Callback<ReleaseTransferLockResponse> done) const;

  // The same calls bounded by `limit` (counted from the call): once it
  // passes first, the call is cancelled and answers CallTimeout.
  void rdma_handshake(const RdmaHandshakeRequest& request, std::chrono::milliseconds limit,
                      TimedCallback<RdmaHandshakeResponse> done) const;
  // `receive_limit`: the longest reply accepted (at most what a server may
  // send); a longer one answers OUT_OF_RANGE before it is decoded, or
  // RESOURCE_EXHAUSTED when it is longer than the channel takes (see
  // channel.h).
  void query_blocks_for_transfer(const QueryBlocksForTransferRequest& request, std::chrono::milliseconds limit,
                                 TimedCallback<QueryBlocksForTransferResponse> done,
                                 std::size_t receive_limit = kEngineClientReceiveLimit) const;
  void release_transfer_lock(const ReleaseTransferLockRequest& request, std::chrono::milliseconds limit,
                             TimedCallback<ReleaseTransferLockResponse> done) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  Executor executor_;
};

// How callers read a successful reply of a peer:
// - a QueryBlocksForTransfer reply whose status is present with ok false is a
//   failure carrying the status's message (a reply without status succeeds);
std::optional<std::string> transfer_reply_error(const QueryBlocksForTransferResponse& reply);
// - an RdmaHandshake reply with empty handshake metadata is a failed
//   handshake (its status is not read).
bool handshake_reply_failed(const RdmaHandshakeResponse& reply);

}  // namespace nimbra::proto
