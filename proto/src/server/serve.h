// Starting a gRPC server that serves an EngineServer.
//
// The server is set up the way the protocol wants it: the EngineServer is
// its only service (so it also answers every path it does not serve); the
// core's own message size limits are lifted because the EngineServer applies
// its limits itself with the protocol's statuses; keepalive pings are off;
// no compression is ever applied to replies; the listener is exclusive (no
// SO_REUSEPORT), so an address another process listens on fails to bind.
//
// What gRPC holds for all of the server's connections together is bounded by
// kServerMemoryQuota, so a client that declares a huge message cannot make
// the server hold what it sends: once calls still arriving have spent the
// quota, gRPC resets a stream (ENHANCE_YOUR_CALM; its call ends CANCELLED),
// and connections with no call open are closed (GOAWAY) for their clients
// to reconnect.
//
// Shut the server down from a thread of your own, never from inside one of
// its calls: grpc::Server::Shutdown waits for the calls in flight. Open
// Session calls never end by themselves, so pass a deadline
// (shutdown_engine_server()), after which the remaining calls are cancelled
// and their services told.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "proto/src/rpc/message_limits.h"
#include "proto/src/server/engine_server.h"

namespace nimbra::proto {

// The memory gRPC may hold for the server's connections: sixteen messages at
// the 64 MiB limit (kServerMessageLimit). Honest load sends several large
// requests at once (the ranks of an 8-GPU host saving a long prefix
// together, beside the Sessions and small calls of every worker); when the
// quota is spent gRPC resets streams of any connection, Sessions included,
// so it is sized for that load, not for one message.
inline constexpr std::size_t kServerMemoryQuota = 16 * kServerMessageLimit;

struct ServingEngine {
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the bound port (useful with port 0)
};

// Binds `address` ("127.0.0.1:50055", "[::1]:0", ...) and starts serving,
// gRPC's memory bounded by `memory_quota` bytes.
[[nodiscard]] std::expected<ServingEngine, std::string> serve_engine(const std::string& address,
                                                                     EngineServer& service,
                                                                     std::size_t memory_quota = kServerMemoryQuota);

// Stops accepting calls, lets calls in flight run for at most `grace`, then
// cancels the rest and waits until every call has ended.
void shutdown_engine_server(grpc::Server& server, std::chrono::milliseconds grace);

}  // namespace nimbra::proto
