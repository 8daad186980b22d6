/*
 * Opens channels to a MetaServer and sends its five calls over them. connect() blocks until the
 * first connection attempt settles, while connect_lazy() returns with nothing connected; both give
 * the same kind of client. The call methods differ only in path, message types and time limit, and
 * pass the channel, the executor and `done` to unary_call or timed_unary_call. Unlike
 * EngineClient, this client sets no channel options or receive limit of its own, so the helpers'
 * defaults apply.
 */
#include "proto/src/client/meta_server_client.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::proto::meta_server_client {

namespace {
// The plain and the *_within form of an operation share one constant, so both reach the same
// server method.
const std::string kHeartbeatNode = "/nimbra.MetaServer/HeartbeatNode";
const std::string kUnregisterNode = "/nimbra.MetaServer/UnregisterNode";
const std::string kInsertBlockHashes = "/nimbra.MetaServer/InsertBlockHashes";
const std::string kRemoveBlockHashes = "/nimbra.MetaServer/RemoveBlockHashes";
const std::string kQueryPrefixBlocks = "/nimbra.MetaServer/QueryPrefixBlocks";
}  // namespace

std::expected<MetaServerClient, std::string> MetaServerClient::connect(
    std::string_view address, Executor executor, std::optional<std::chrono::milliseconds> limit) {
  // Building the channel opens no connection; it fails here only when no channel can be made from
  // the address.
  auto channel = make_lazy_channel(address);
  if (!channel) return std::unexpected(std::move(channel).error());
  // Without a limit the deadline is the largest time point, which the clock does not reach, so the
  // timeout branch below, the only place that dereferences `limit`, is not entered. system_clock
  // is used because gRPC accepts its time points as deadlines.
  const auto deadline = limit ? std::chrono::system_clock::now() + *limit
                              : std::chrono::system_clock::time_point::max();
  // Drive the channel until the first connection attempt has settled.
  grpc_connectivity_state state = (*channel)->GetState(/*try_to_connect=*/true);
  // Each turn judges the last state read, then sleeps until it changes. CONNECTING matches neither
  // test below and simply waits on.
  for (;;) {
    // The state is tested before the deadline, so a connection that is ready just as the limit
    // passes still counts as a success.
    if (state == GRPC_CHANNEL_READY) return MetaServerClient(std::move(*channel), std::move(executor));
    // gRPC would retry by itself after TRANSIENT_FAILURE, but connect() reports the first failed
    // attempt. SHUTDOWN is final, so waiting on it would never end well.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(fmt::format("transport error: failed to connect to {}", address));
    }
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return std::unexpected(
          fmt::format("transport error: no connection to {} within {} ms", address, limit->count()));
    }
    // Waiting does not start an attempt, so a channel that is idle must be asked to connect again.
    // The wait lasts at most a minute: with a limit of 250 ms it ends after 250 ms, and with none
    // the loop wakes each minute and waits again. If the state has already moved on from `state`,
    // the wait returns at once.
    if (state == GRPC_CHANNEL_IDLE) (*channel)->GetState(/*try_to_connect=*/true);
    (*channel)->WaitForStateChange(state, std::min(deadline, now + std::chrono::minutes(1)));
    // Read afresh, because the wait may have ended by timeout with the state unchanged.
    state = (*channel)->GetState(/*try_to_connect=*/false);
  }
}

std::expected<MetaServerClient, std::string> MetaServerClient::connect_lazy(std::string_view address,
                                                                            Executor executor) {
  auto channel = make_lazy_channel(address);
  if (!channel) return std::unexpected(std::move(channel).error());
  // The executor is handed over only once the channel exists. Success here says nothing about
  // whether the server can be reached.
  return MetaServerClient(std::move(*channel), std::move(executor));
}

void MetaServerClient::heartbeat_node(const HeartbeatNodeRequest& request,
                                      Callback<HeartbeatNodeResponse> done) const {
  unary_call<HeartbeatNodeResponse>(channel_, kHeartbeatNode, request, executor_, std::move(done));
}

void MetaServerClient::unregister_node(const UnregisterNodeRequest& request,
                                       Callback<UnregisterNodeResponse> done) const {
  unary_call<UnregisterNodeResponse>(channel_, kUnregisterNode, request, executor_, std::move(done));
}

void MetaServerClient::unregister_node_within(const UnregisterNodeRequest& request,
                                              std::chrono::milliseconds limit,
                                              TimedCallback<UnregisterNodeResponse> done) const {
  // The limit covers this call alone; other calls on the shared channel are unaffected.
  timed_unary_call<UnregisterNodeResponse>(channel_, kUnregisterNode, request, executor_, limit,
                                           std::move(done));
}

void MetaServerClient::insert_block_hashes(const InsertBlockHashesRequest& request,
                                           Callback<InsertBlockHashesResponse> done) const {
  unary_call<InsertBlockHashesResponse>(channel_, kInsertBlockHashes, request, executor_, std::move(done));
}

void MetaServerClient::remove_block_hashes(const RemoveBlockHashesRequest& request,
                                           Callback<RemoveBlockHashesResponse> done) const {
  unary_call<RemoveBlockHashesResponse>(channel_, kRemoveBlockHashes, request, executor_, std::move(done));
}

void MetaServerClient::query_prefix_blocks(const QueryPrefixBlocksRequest& request,
                                           Callback<QueryPrefixBlocksResponse> done) const {
  unary_call<QueryPrefixBlocksResponse>(channel_, kQueryPrefixBlocks, request, executor_, std::move(done));
}

void MetaServerClient::heartbeat_node_within(const HeartbeatNodeRequest& request, std::chrono::milliseconds limit,
                                             TimedCallback<HeartbeatNodeResponse> done) const {
  timed_unary_call<HeartbeatNodeResponse>(channel_, kHeartbeatNode, request, executor_, limit, std::move(done));
}

void MetaServerClient::insert_block_hashes_within(const InsertBlockHashesRequest& request,
                                                  std::chrono::milliseconds limit,
                                                  TimedCallback<InsertBlockHashesResponse> done) const {
  timed_unary_call<InsertBlockHashesResponse>(channel_, kInsertBlockHashes, request, executor_, limit,
                                              std::move(done));
}

void MetaServerClient::remove_block_hashes_within(const RemoveBlockHashesRequest& request,
                                                  std::chrono::milliseconds limit,
                                                  TimedCallback<RemoveBlockHashesResponse> done) const {
  timed_unary_call<RemoveBlockHashesResponse>(channel_, kRemoveBlockHashes, request, executor_, limit,
                                              std::move(done));
}

void MetaServerClient::query_prefix_blocks_within(const QueryPrefixBlocksRequest& request,
                                                  std::chrono::milliseconds limit,
                                                  TimedCallback<QueryPrefixBlocksResponse> done) const {
  timed_unary_call<QueryPrefixBlocksResponse>(channel_, kQueryPrefixBlocks, request, executor_, limit,
                                              std::move(done));
}

}  // namespace nimbra::proto::meta_server_client
