// meta_server_client::MetaServerClient: this server's client of the outside
// MetaServer's nimbra.MetaServer service (five unary methods).
//
// Each operation is one unary call (see unary_call.h for how replies are
// judged); FAILED_PRECONDITION from heartbeat_node, insert_block_hashes or
// remove_block_hashes means the MetaServer no longer knows the session, which
// the caller handles. No deadline, retry or metadata is added; the *_within
// operations bound their call by a client-side time limit (no deadline goes
// on the wire: the call's stream is cancelled when the limit passes). Copies
// share the channel and may be used concurrently.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/nimbra.pb.h"
#include "proto/src/client/channel.h"
#include "proto/src/client/unary_call.h"

namespace nimbra::proto::meta_server_client {

// The bound on unregistering the session at shutdown.
inline constexpr std::chrono::milliseconds kUnregisterTimeout{3000};

class MetaServerClient {
 public:
  MetaServerClient(std::shared_ptr<grpc::Channel> channel, Executor executor)
      : channel_(std::move(channel)), executor_(std::move(executor)) {}

  // Connects at once: returns when the connection is up, or fails when the
  // address is not a valid URI (at once) or the attempt failed (when it ends;
  // no time limit of its own beyond the stack's connect timeout, unless
  // `limit` is given: then it fails once the limit has passed). Blocks the
  // calling thread meanwhile: call it where blocking is allowed.
  [[nodiscard]] static std::expected<MetaServerClient, std::string> connect(
      std::string_view address, Executor executor, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // A client over a channel that connects on its first call.
  [[nodiscard]] static std::expected<MetaServerClient, std::string> connect_lazy(std::string_view address,
                                                                                 Executor executor);

  void heartbeat_node(const HeartbeatNodeRequest& request, Callback<HeartbeatNodeResponse> done) const;
  void unregister_node(const UnregisterNodeRequest& request, Callback<UnregisterNodeResponse> done) const;
  // unregister_node() bounded by `limit`, counted from this call: when the
  // limit passes first, the call is cancelled and the result is CallTimeout.
  void unregister_node_within(const UnregisterNodeRequest& request, std::chrono::milliseconds limit,
                              TimedCallback<UnregisterNodeResponse> done) const;
  void insert_block_hashes(const InsertBlockHashesRequest& request,
                           Callback<InsertBlockHashesResponse> done) const;
  void remove_block_hashes(const RemoveBlockHashesRequest& request,
                           Callback<RemoveBlockHashesResponse> done) const;
  void query_prefix_blocks(const QueryPrefixBlocksRequest& request,
                           Callback<QueryPrefixBlocksResponse> done) const;

  // The same calls bounded by `limit`, counted from the call: when the limit
  // passes first, the call is cancelled and the result is CallTimeout.
  void heartbeat_node_within(const HeartbeatNodeRequest& request, std::chrono::milliseconds limit,
                             TimedCallback<HeartbeatNodeResponse> done) const;
  void insert_block_hashes_within(const InsertBlockHashesRequest& request, std::chrono::milliseconds limit,
                                  TimedCallback<InsertBlockHashesResponse> done) const;
  void remove_block_hashes_within(const RemoveBlockHashesRequest& request, std::chrono::milliseconds limit,
                                  TimedCallback<RemoveBlockHashesResponse> done) const;
  void query_prefix_blocks_within(const QueryPrefixBlocksRequest& request, std::chrono::milliseconds limit,
                                  TimedCallback<QueryPrefixBlocksResponse> done) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  Executor executor_;
};

}  // namespace nimbra::proto::meta_server_client
