/*
 * Sends the three peer calls of the nimbra.Engine service and interprets their replies. for_peer()
 * turns a node name into a channel; after that each method picks a path, a reply type and a size
 * limit, and hands them to unary_call or timed_unary_call with the stored executor and `done`.
 * Channels differ per peer but draw on one process-wide memory quota. The two functions at the end
 * judge a reply that came back without an RPC error.
 */
#include "proto/src/client/engine_client.h"

#include <algorithm>

namespace nimbra::proto {

namespace {
// gRPC request paths have the form /package.Service/Method and must match the service definition
// letter for letter; a gRPC server answers an unknown path with UNIMPLEMENTED.
const std::string kRdmaHandshake = "/nimbra.Engine/RdmaHandshake";
const std::string kQueryBlocksForTransfer = "/nimbra.Engine/QueryBlocksForTransfer";
const std::string kReleaseTransferLock = "/nimbra.Engine/ReleaseTransferLock";
}  // namespace

const grpc::ResourceQuota& peer_channels_quota() {
  // The lambda resizes the quota before the static is set, so no caller gets it without its bound.
  // Keeping a pointer means no destructor runs at exit while a channel may still refer to it.
  static const grpc::ResourceQuota* const quota = [] {
    auto* q = new grpc::ResourceQuota("nimbra-peer-channels");
    q->Resize(kPeerChannelsMemoryQuota);
    return q;
  }();
  return *quota;
}

std::expected<EngineClient, std::string> EngineClient::for_peer(std::string_view node_name,
                                                                Executor executor) {
  auto channel = make_lazy_channel(
      peer_uri(node_name),
      ChannelConfig{.connect_timeout = kPeerConnectTimeout,
                    .receive_limit = kEngineClientReceiveLimit,
                    .memory_quota = &peer_channels_quota()});
  // Only a failure to build the channel shows here; an unreachable peer shows in the calls made
  // later.
  if (!channel) return std::unexpected(std::move(channel).error());
  return EngineClient(std::move(*channel), std::move(executor));
}

void EngineClient::rdma_handshake(const RdmaHandshakeRequest& request,
                                  Callback<RdmaHandshakeResponse> done) const {
  unary_call<RdmaHandshakeResponse>(channel_, kRdmaHandshake, request, executor_, std::move(done),
                                    kEngineClientReceiveLimit);
}

void EngineClient::query_blocks_for_transfer(const QueryBlocksForTransferRequest& request,
                                             Callback<QueryBlocksForTransferResponse> done) const {
  unary_call<QueryBlocksForTransferResponse>(channel_, kQueryBlocksForTransfer, request, executor_,
                                             std::move(done), kEngineClientReceiveLimit);
}

void EngineClient::release_transfer_lock(const ReleaseTransferLockRequest& request,
                                         Callback<ReleaseTransferLockResponse> done) const {
  unary_call<ReleaseTransferLockResponse>(channel_, kReleaseTransferLock, request, executor_, std::move(done),
                                          kEngineClientReceiveLimit);
}

void EngineClient::rdma_handshake(const RdmaHandshakeRequest& request, std::chrono::milliseconds limit,
                                  TimedCallback<RdmaHandshakeResponse> done) const {
  timed_unary_call<RdmaHandshakeResponse>(channel_, kRdmaHandshake, request, executor_, limit, std::move(done),
                                          kEngineClientReceiveLimit);
}

void EngineClient::query_blocks_for_transfer(const QueryBlocksForTransferRequest& request,
                                             std::chrono::milliseconds limit,
                                             TimedCallback<QueryBlocksForTransferResponse> done,
                                             std::size_t receive_limit) const {
  // The smaller limit wins, so a caller can tighten the bound but not lift it: a larger
  // receive_limit is cut to kEngineClientReceiveLimit.
  timed_unary_call<QueryBlocksForTransferResponse>(channel_, kQueryBlocksForTransfer, request, executor_, limit,
                                                   std::move(done), std::min(receive_limit, kEngineClientReceiveLimit));
}

void EngineClient::release_transfer_lock(const ReleaseTransferLockRequest& request, std::chrono::milliseconds limit,
                                         TimedCallback<ReleaseTransferLockResponse> done) const {
  timed_unary_call<ReleaseTransferLockResponse>(channel_, kReleaseTransferLock, request, executor_, limit,
                                                std::move(done), kEngineClientReceiveLimit);
}

std::optional<std::string> transfer_reply_error(const QueryBlocksForTransferResponse& reply) {
  // has_status() must come first, since an absent status reads as a default message whose ok() is
  // false. A failure with an empty message still returns an engaged optional, so callers must test
  // for a value, not for text.
  if (reply.has_status() && !reply.status().ok()) return reply.status().message();
  return std::nullopt;
}

bool handshake_reply_failed(const RdmaHandshakeResponse& reply) { return reply.handshake_metadata().empty(); }

}  // namespace nimbra::proto
