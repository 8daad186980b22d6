// The server process: start-up (run) and the asynchronous main (run_async).
//
// run(), on the calling (main) thread, in this order: logging at --log-level
// ("Starting nimbo-engine-server v0.22.8"), the trace sampling rate, the CUDA
// driver, the CUDA version preflight, the GPU list, a CUDA context per GPU
// through torch, the CUDA IPC registry thread, the configuration checks and
// the storage configuration, the asynchronous runtime (one worker per CPU),
// metrics, the hit-rate tracker and its gauges, the shutdown signal; then it
// blocks on run_async until the server has shut down. Any failure before
// serving returns its RunError; nothing started is stopped explicitly.
//
// run_async(): builds the engine and the gRPC service, starts the GC task
// and the HTTP admin server, serves nimbra.Engine on --addr until Ctrl+C
// (SIGINT, handled from the moment serving starts; only the first acts) or
// the Shutdown method, waits for every open call to end (Session streams
// included), then: "Server stopped", the shutdown signal for everyone, the
// HTTP server's end, the MetaServer client's bounded shutdown (the node
// session is unregistered), the metrics provider's shutdown.
//
// Log target "nimbra_server".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/runtime/shutdown_signal.h"
#include "core/src/lib/storage_config.h"
#include "server/src/cli/cli.h"
#include "server/src/lib/run_error.h"
#include "server/src/metric/hll_gauges.h"
#include "server/src/metric/metrics_setup.h"
#include "server/src/registry/registry_handle.h"

namespace nimbra::common::rt {
class Runtime;
}

namespace nimbra::server {

inline constexpr std::string_view kServerVersionText = "0.22.8";

[[nodiscard]] std::expected<void, RunError> run(const cli::Cli& cli);

// What start-up hands the asynchronous main.
struct AsyncMainInputs {
  cli::SocketAddress addr;
  cli::SocketAddress http_addr;
  std::uint64_t pool_size = 0;
  bool use_hugepages = false;
  bool enable_prometheus = true;
  core::StorageConfig storage;
  std::optional<registry::RegistryHandle> registry;  // always set
  common::rt::ShutdownSignal shutdown;
  std::shared_ptr<metric::SharedHllTracker> hll;
  metric::MetricsState metrics;
};

[[nodiscard]] asio::awaitable<std::expected<void, RunError>> run_async(std::unique_ptr<AsyncMainInputs> inputs,
                                                                       common::rt::Runtime& runtime);

// What start-up warns about how peers reach this server, one text per
// warning line, in order: --metaserver-addr without --nics or the other way
// round; with a MetaServer, an --addr that other hosts cannot dial (an
// unspecified host, registered as it is written, or a loopback one).
std::vector<std::string> cross_node_warnings(const cli::Cli& cli);

// The StorageConfig the command line asks for (no checks, no logging).
core::StorageConfig storage_config_from(const cli::Cli& cli);

}  // namespace nimbra::server
