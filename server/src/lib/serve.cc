// The asynchronous main: engine, service, GC task, HTTP admin server, gRPC
// serving and the ordered teardown.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <grpcpp/server.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/ctrl_c.h"
#include "common/src/runtime/runtime.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/storage/transfer_reply_size.h"
#include "proto/src/server/engine_server.h"
#include "proto/src/server/serve.h"
#include "server/src/http_server/http_server.h"
#include "server/src/internode/grpc_metaserver_port.h"
#include "server/src/lib/gc_task.h"
#include "server/src/lib/run.h"
#include "server/src/rdma/rdma_seams.h"
#include "server/src/remote_fetch/remote_fetch_seams.h"
#include "server/src/service/grpc_engine_service.h"
#include "server/src/startup/bind_probe.h"

namespace nimbra::server {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server";
namespace rt = common::rt;

// A QueryBlocksForTransfer reply is filled up to what kEngineMessageLimit
// allows; the server must encode (and the peer accept) as much.
static_assert(proto::kServerMessageLimit == core::kEngineMessageLimit,
              "the gRPC server's message limit is the engine's message limit");

// Completes once, on the first of SIGINT and the shutdown signal (which the
// Shutdown method triggers), after logging which one it was.
asio::awaitable<void> shutdown_signal(rt::ShutdownSignal shutdown, rt::CtrlC& ctrl_c, rt::Runtime& runtime) {
  rt::ShutdownSignal fired;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto interrupted = runtime.spawn([&ctrl_c, fired, first]() mutable -> asio::awaitable<void> {
    co_await ctrl_c.recv();
    if (!first->exchange(true)) {
      NIMBRA_INFO("Ctrl+C received, shutting down");
      fired.trigger();
    }
  });
  auto requested = runtime.spawn([shutdown, fired, first]() mutable -> asio::awaitable<void> {
    co_await shutdown.wait();
    if (!first->exchange(true)) {
      NIMBRA_INFO("Shutdown requested via RPC");
      fired.trigger();
    }
  });
  co_await fired.wait();
  interrupted.abort();
  requested.abort();
  auto interrupted_end = co_await interrupted.join();
  auto requested_end = co_await requested.join();
  (void)interrupted_end;
  (void)requested_end;
}

// The runtime as the gRPC dispatch's Executor: tasks are posted to its
// worker pool.
proto::Executor runtime_executor(rt::Runtime& runtime) {
  return [executor = runtime.executor()](proto::Task task) { asio::post(executor, std::move(task)); };
}

}  // namespace

asio::awaitable<std::expected<void, RunError>> run_async(std::unique_ptr<AsyncMainInputs> in, rt::Runtime& runtime) {
  core::NimboEngineSeams seams;  // named: no aggregate temporary beside co_await
  rdma::install_rdma_seams(seams);
  seams.storage.metaserver = internode::grpc_metaserver_client_factory();
  remote_fetch::install_remote_fetch(seams, runtime_executor(runtime));
  auto built = co_await core::NimboEngine::new_with_config(in->pool_size, in->use_hugepages, std::move(in->storage),
                                                           std::move(seams));
  if (!built) co_return std::unexpected(RunError::component(built.error().debug_text()));
  std::shared_ptr<core::NimboEngine> engine = std::move(*built);

  auto service = service::GrpcEngineService::create(engine, *in->registry, in->shutdown, in->hll, runtime);

  rt::JoinHandle<void> gc = runtime.spawn(background_gc_loop(in->shutdown, engine));
  NIMBRA_INFO("Background GC task started (interval=60s, inflight_max_age=5m, failed_remote_max_age=5m)");

  http_server::AppState app{engine, *in->registry, in->metrics.prometheus()};
  auto started = co_await http_server::start_http_server(in->http_addr, std::move(app), in->enable_prometheus,
                                                         in->shutdown, runtime);
  if (!started) co_return std::unexpected(RunError::component(std::move(started).error()));
  http_server::HttpServerHandle http = std::move(*started);

  NIMBRA_INFO("NimboEngine gRPC server listening on {}", in->addr.to_string());
  proto::EngineServer engine_server(service, runtime_executor(runtime));
  engine_server.set_max_decoding_message_size(proto::kServerMessageLimit);
  engine_server.set_max_encoding_message_size(proto::kServerMessageLimit);
  auto serving = proto::serve_engine(in->addr.to_string(), engine_server);
  if (!serving) {
    // gRPC keeps the reason to its own log line; the system gives it again.
    std::string error = std::move(serving).error();
    if (auto probe = startup::probe_bind(in->addr); !probe) error = fmt::format("{}: {}", error, probe.error());
    NIMBRA_ERROR("Server error: {}", error);
    co_return std::unexpected(RunError::component(std::move(error)));
  }
  // SIGINT is ours from here on; later ones are absorbed while this lives.
  rt::CtrlC ctrl_c(runtime);
  co_await shutdown_signal(in->shutdown, ctrl_c, runtime);

  // Graceful: no new calls; every open call (Session streams included) runs
  // until its client ends it.
  grpc::Server* grpc_server = serving->server.get();
  auto drain = [grpc_server] {
    grpc_server->Shutdown();
    grpc_server->Wait();
  };
  co_await rt::spawn_blocking(std::move(drain));
  serving->server.reset();

  NIMBRA_INFO("Server stopped");
  in->shutdown.trigger();
  co_await http.join();
  auto gc_end = co_await gc.join();
  (void)gc_end;
  // Unregisters the node session: at most 4 s to queue the command and 4 s
  // for the loop's acknowledgement; silent either way.
  if (std::shared_ptr<core::MetaServerClient> metaserver = engine->storage()->metaserver()) {
    co_await metaserver->shutdown();
  }
  auto metrics_shutdown = [&in] { return in->metrics.shutdown(); };
  auto metrics_down = co_await rt::spawn_blocking(std::move(metrics_shutdown));
  if (!metrics_down) NIMBRA_ERROR("Failed to shutdown metrics provider: {}", metrics_down.error());
  co_return std::expected<void, RunError>();
}

}  // namespace nimbra::server
