// The HTTP admin server on --http-addr: liveness, the registered instances,
// two clean-up actions and (with the Prometheus exporter on) the metrics.
//
//   GET  /health                 200 "ok"
//   GET  /instances              200 {"instances":[ids]}
//   POST /instances/cleanup[?id] 200 {"removed_instances":[..],"removed_tensors":n},
//                                404 with the engine's error text when neither
//                                the engine nor the registry held instance id,
//                                400 for an undecodable query (id twice)
//   POST /cache/memory/cleanup   200 {"evicted_blocks":..,"evicted_bytes":..,
//                                "reclaimed_bytes":..,"still_referenced_blocks":..}
//   GET  /metrics                200 Prometheus text (routed only when on)
// Another method on a routed path answers 405; an unknown path 404. Request
// bodies are never read. Instance clean-ups go through instance_cleanup.h
// (engine first, its workers drained, then the tensors; exact id match).
//
// The server speaks HTTP/1.1 only (cpp-httplib), on its own small thread
// pool; handlers hand their asynchronous work to the runtime and wait for it.
// Its routes are unauthenticated and destructive, so starting it on an
// address that is not loopback logs a warning. Sockets are bound without
// SO_REUSEPORT, so an address in use is an error rather than a second
// listener sharing the port.
//
// Lifetime: start_http_server() binds, logs the route list and starts
// serving; the serve task ends once the shutdown signal has fired and the
// open connections are done. Destroying the handle stops the server too
// (every exit path of the process's main). Log target
// "nimbra_server::http_server".
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/shutdown_signal.h"
#include "server/src/cli/socket_address.h"
#include "server/src/metric/metrics_setup.h"
#include "server/src/registry/registry_handle.h"

namespace nimbra::core {
class NimboEngine;
}
namespace httplib {
class Server;
}

namespace nimbra::server::http_server {

struct AppState {
  std::shared_ptr<core::NimboEngine> engine;
  registry::RegistryHandle registry;
  std::shared_ptr<metric::PrometheusRegistry> prometheus;  // null when the exporter is off
};

class HttpServerHandle {
 public:
  HttpServerHandle(std::shared_ptr<httplib::Server> server, common::rt::JoinHandle<void> serve,
                   common::rt::JoinHandle<void> stopper);
  HttpServerHandle(HttpServerHandle&&) noexcept;
  HttpServerHandle& operator=(HttpServerHandle&&) noexcept;
  ~HttpServerHandle();

  // Completes when the serve task has ended.
  asio::awaitable<void> join();
  // Stops accepting; open requests finish.
  void stop();

 private:
  std::shared_ptr<httplib::Server> server_;
  common::rt::JoinHandle<void> serve_;
  common::rt::JoinHandle<void> stopper_;
};

// The bind error: "failed to bind HTTP server to {addr}: {os error text}".
// Runs in a runtime task; returns once the server accepts connections.
[[nodiscard]] asio::awaitable<std::expected<HttpServerHandle, std::string>> start_http_server(
    cli::SocketAddress addr, AppState state, bool prometheus, common::rt::ShutdownSignal shutdown,
    common::rt::Runtime& runtime);

// Whether the address only accepts connections from this host.
bool is_loopback(const cli::SocketAddress& addr);

}  // namespace nimbra::server::http_server
