/*
 * Adapts the generated gRPC messages to the plain types of the core's MetaServer port. The factory
 * checks its inputs, builds a port and hands it to a registration client, which then works through
 * the port's interface. Registration calls run on connections opened by connect(), and prefix
 * queries on a separate client owned by the port. Each RPC fills a request, starts a timed call,
 * suspends until its callback delivers, and translates either the failure or the reply.
 */
#include "server/src/internode/grpc_metaserver_port.h"

#include <utility>

#include <fmt/format.h>

#include "common/src/runtime/runtime.h"
#include "proto/src/client/await_call.h"
#include "proto/src/client/meta_server_client.h"
#include "core/src/internode/registration_client.h"

namespace nimbra::server::internode {
namespace {

namespace rt = common::rt;
namespace ci = core::internode;
using proto::meta_server_client::MetaServerClient;

// The failure is either a timeout or a gRPC status. The timeout is rebuilt from `limit`, the same
// value the call was started with. The status code is passed on as a plain int, so the core's
// error type needs no gRPC enum.
ci::RpcError to_rpc_error(const proto::CallFailure& failure, std::chrono::milliseconds limit) {
  if (std::holds_alternative<proto::CallTimeout>(failure)) return ci::RpcError::timeout(limit);
  const grpc::Status& status = std::get<grpc::Status>(failure);
  return ci::RpcError::status(static_cast<int>(status.error_code()), status.error_message());
}


// A template because the insert and remove requests are unrelated generated types that happen to
// share these setters.
template <class Request>
void fill_registration(Request& request, const std::string& namespace_, const std::vector<ci::Hash>& hashes,
                       const ci::NodeIdentity& self) {
  // protobuf adds the trailing underscore to the accessor because `namespace` is a C++ keyword.
  request.set_namespace_(namespace_);
  auto* out = request.mutable_block_hashes();
  out->Reserve(static_cast<int>(hashes.size()));
  // Each hash is copied element by element into its own string, in the order given, without any
  // text encoding.
  for (const ci::Hash& hash : hashes) out->Add(std::string(hash.begin(), hash.end()));
  request.set_node(self.node);
  request.set_node_id(self.node_id);
}

// Keeps "the server sent no status" apart from "the server said no": without a status,
// status_present is false and ok and message keep their defaults, while count is still filled in.
// A refusal by the server therefore arrives as a successful RPC with ok false, and callers must
// look at both levels. The count is passed in because its field is named differently in the two
// replies.
template <class Reply>
ci::RegistrationReply registration_reply(const Reply& reply, std::uint64_t count) {
  ci::RegistrationReply out;
  out.status_present = reply.has_status();
  if (out.status_present) {
    out.ok = reply.status().ok();
    out.message = reply.status().message();
  }
  out.count = count;
  return out;
}

// The methods take some arguments by reference, and an asio::awaitable does not start until it is
// awaited. Callers must therefore keep those arguments alive until the call has been awaited to
// its end.
class GrpcConnection final : public ci::MetaServerConnection {
 public:
  explicit GrpcConnection(MetaServerClient client) : client_(std::move(client)) {}

  asio::awaitable<ci::RpcResult<std::uint64_t>> heartbeat_node(const ci::NodeIdentity& self,
                                                               std::chrono::milliseconds limit) override {
    HeartbeatNodeRequest request;
    request.set_node(self.node);
    request.set_node_id(self.node_id);
    // Capturing by reference works because request and limit live in this coroutine's frame, which
    // stays in place while co_await is suspended. The same holds for the other calls below.
    auto start = [&](proto::TimedCallback<HeartbeatNodeResponse> done) {
      client_.heartbeat_node_within(request, limit, std::move(done));
    };
    auto reply = co_await proto::await_call<HeartbeatNodeResponse>(std::move(start));
    if (!reply) co_return std::unexpected(to_rpc_error(reply.error(), limit));
    // The server's staleness period in seconds, passed on unchanged.
    co_return reply->message.stale_after_secs();
  }

  asio::awaitable<ci::RpcResult<ci::RegistrationReply>> insert_block_hashes(const std::string& namespace_,
                                                                           const std::vector<ci::Hash>& hashes,
                                                                           const ci::NodeIdentity& self,
                                                                           std::chrono::milliseconds limit) override {
    InsertBlockHashesRequest request;
    fill_registration(request, namespace_, hashes, self);
    auto start = [&](proto::TimedCallback<InsertBlockHashesResponse> done) {
      client_.insert_block_hashes_within(request, limit, std::move(done));
    };
    auto reply = co_await proto::await_call<InsertBlockHashesResponse>(std::move(start));
    if (!reply) co_return std::unexpected(to_rpc_error(reply.error(), limit));
    // Only a transport failure or timeout takes the error path above; a status inside the message
    // is left for the caller to judge.
    co_return registration_reply(reply->message, reply->message.inserted_count());
  }

  asio::awaitable<ci::RpcResult<ci::RegistrationReply>> remove_block_hashes(const std::string& namespace_,
                                                                           const std::vector<ci::Hash>& hashes,
                                                                           const ci::NodeIdentity& self,
                                                                           std::chrono::milliseconds limit) override {
    RemoveBlockHashesRequest request;
    // Same layout as for an insert, so a removal names its blocks and its owner in exactly the way
    // they were registered.
    fill_registration(request, namespace_, hashes, self);
    auto start = [&](proto::TimedCallback<RemoveBlockHashesResponse> done) {
      client_.remove_block_hashes_within(request, limit, std::move(done));
    };
    auto reply = co_await proto::await_call<RemoveBlockHashesResponse>(std::move(start));
    if (!reply) co_return std::unexpected(to_rpc_error(reply.error(), limit));
    co_return registration_reply(reply->message, reply->message.removed_count());
  }

  asio::awaitable<ci::RpcResult<std::uint64_t>> unregister_node(const ci::NodeIdentity& self,
                                                                std::chrono::milliseconds limit) override {
    UnregisterNodeRequest request;
    request.set_node(self.node);
    request.set_node_id(self.node_id);
    auto start = [&](proto::TimedCallback<UnregisterNodeResponse> done) {
      client_.unregister_node_within(request, limit, std::move(done));
    };
    auto reply = co_await proto::await_call<UnregisterNodeResponse>(std::move(start));
    if (!reply) co_return std::unexpected(to_rpc_error(reply.error(), limit));
    // The number of removed owner entries as the server reports it; 0 is an ordinary result here,
    // not an error.
    co_return reply->message.removed_owners();
  }

 private:
  MetaServerClient client_;
};

// Both members are const and set once, so tasks sharing the port have no port state to
// synchronise. Connections are handed out and not remembered.
class GrpcMetaServerPort final : public ci::MetaServerPort {
 public:
  GrpcMetaServerPort(std::string address, MetaServerClient query_client)
      : address_(std::move(address)), query_client_(std::move(query_client)) {}

  const std::string& address() const override { return address_; }

  asio::awaitable<std::expected<std::unique_ptr<ci::MetaServerConnection>, std::string>> connect(
      std::chrono::milliseconds limit) override {
    // Blocks until the attempt has settled (at most `limit`): off the workers.
    auto job = [address = address_, limit] { return MetaServerClient::connect(address, proto::Executor(), limit); };
    // The job holds its own copy of the address, so the blocking thread does not reach into this
    // object.
    auto client = co_await rt::spawn_blocking(std::move(job));
    if (!client) co_return std::unexpected(std::move(client).error());
    // The caller becomes the sole owner, and destroying the connection destroys its client.
    co_return std::make_unique<GrpcConnection>(std::move(*client));
  }

  // Uses the port's shared client, so a query neither waits for connect() nor depends on a
  // registration connection being up.
  asio::awaitable<ci::RpcResult<std::vector<core::NodePrefix>>> query_prefix_blocks(
      const std::string& namespace_, const std::vector<ci::Hash>& hashes, std::chrono::milliseconds limit) override {
    QueryPrefixBlocksRequest request;
    request.set_namespace_(namespace_);
    auto* out = request.mutable_block_hashes();
    // protobuf sizes are int, hence the cast; the reservation just avoids regrowth while the
    // hashes are added.
    out->Reserve(static_cast<int>(hashes.size()));
    for (const ci::Hash& hash : hashes) out->Add(std::string(hash.begin(), hash.end()));
    auto start = [&](proto::TimedCallback<QueryPrefixBlocksResponse> done) {
      query_client_.query_prefix_blocks_within(request, limit, std::move(done));
    };
    auto reply = co_await proto::await_call<QueryPrefixBlocksResponse>(std::move(start));
    if (!reply) co_return std::unexpected(to_rpc_error(reply.error(), limit));
    std::vector<core::NodePrefix> nodes;
    nodes.reserve(static_cast<std::size_t>(reply->message.nodes_size()));
    // Nodes keep the order of the reply; nothing is sorted, merged or filtered here.
    for (const auto& node : reply->message.nodes()) nodes.push_back(core::NodePrefix{node.node(), node.prefix_len()});
    co_return nodes;
  }

 private:
  const std::string address_;
  const MetaServerClient query_client_;
};

}  // namespace

// Succeeding says nothing about the server being reachable, only that a client could be made for
// the address. An unreachable server shows up later as an RpcError from a query or as a failed
// connect().
common::TextResult<std::shared_ptr<ci::MetaServerPort>> make_grpc_metaserver_port(const std::string& address) {
  // The callbacks only hand results over, so they run on gRPC's threads.
  auto query_client = MetaServerClient::connect_lazy(address, proto::Executor());
  if (!query_client) {
    return std::unexpected(fmt::format("metaserver_addr is not a valid URI: {}", query_client.error()));
  }
  return std::make_shared<GrpcMetaServerPort>(address, std::move(*query_client));
}

// Only captures the timeouts, by value because the returned function is called later. Every check
// runs on that later call.
core::MetaServerClientFactory grpc_metaserver_client_factory(ci::MetaServerTimeouts timeouts) {
  return [timeouts](const std::string& addr, const std::string& advertise,
                    std::uint64_t queue_depth) -> common::TextResult<std::shared_ptr<core::MetaServerClient>> {
    // Looked up when the factory is called, so that call has to be made on a thread that belongs
    // to a runtime; elsewhere it yields an error text.
    rt::Runtime* runtime = rt::Runtime::current();
    if (runtime == nullptr) return std::unexpected(std::string("the MetaServer client needs the runtime"));
    // Tested before the port is built, so a bad depth is reported without creating a channel.
    if (queue_depth == 0) return std::unexpected(std::string("--metaserver-queue-depth must be at least 1"));
    auto port = make_grpc_metaserver_port(addr);
    if (!port) return std::unexpected(std::move(port).error());
    ci::RegistrationClientConfig config;
    config.metaserver_addr = addr;
    config.advertise_addr = advertise;
    config.queue_depth = queue_depth;
    config.timeouts = timeouts;
    // Takes over both config and port; if it fails, they are gone and a retry has to build new
    // ones.
    auto client = ci::RegistrationClient::start(std::move(config), std::move(*port), *runtime);
    if (!client) return std::unexpected(std::move(client).error());
    // Converts to the interface type the storage engine expects; ownership moves along with it.
    return std::shared_ptr<core::MetaServerClient>(std::move(*client));
  };
}

}  // namespace nimbra::server::internode
