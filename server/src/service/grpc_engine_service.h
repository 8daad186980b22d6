// GrpcEngineService: the nimbra.Engine service, i.e. the implementation of
// proto::Engine that the EngineServer dispatches to.
//
// It holds shared references only: the engine facade, a handle of the CUDA
// IPC tensor registry thread, the process's shutdown signal, the hit-rate
// tracker and the client sessions (a fresh SessionRegistry made by the
// constructor); it has no mutable state of its own.
//
// Every unary method follows one frame (call_frame.h): start instant, its
// request checks (INVALID_ARGUMENT, or FAILED_PRECONDITION where a method
// says so), its debug request line, the work, then one completion or warn
// line and one RPC metric sample under the method's label. Engine errors
// become statuses in map_engine_error (status_mapping.h) only.
//
// Execution: the dispatch calls each method on a runtime worker; methods
// that wait (on the registry thread or the engine's coroutines) run as their
// own runtime task. A broken internal invariant met inside one call (the
// registry thread gone, a reply dropped, a failed internal check) ends that
// call with INTERNAL and its message; other calls and the process go on.
//
// Session: the stream never carries a message. When the call ends (client
// gone, cancelled, server stopping) the watcher takes the session entry if
// its token is still current and then withdraws the instance exactly like
// UnregisterContext (instance_cleanup.h): engine first, tensors after.
//
// Thread safety: all methods may run concurrently; shared state is guarded
// inside the engine, the registry thread, the session registry and the
// tracker's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/src/numa/numa_node.h"
#include "common/src/runtime/shutdown_signal.h"
#include "proto/src/server/engine.h"
#include "server/src/metric/hll_gauges.h"
#include "server/src/registry/registry_handle.h"
#include "server/src/session/session_registry.h"

namespace nimbra::common::rt {
class Runtime;
}
namespace nimbra::core {
class NimboEngine;
}

namespace nimbra::server::service {

class CallFrame;

// The version RegisterContextBatch requires of its clients.
inline constexpr std::string_view kServerVersion = "0.22.8";

class GrpcEngineService final : public proto::Engine, public std::enable_shared_from_this<GrpcEngineService> {
 public:
  // `runtime` runs the calls' tasks and the session watchers; it must
  // outlive every call.
  static std::shared_ptr<GrpcEngineService> create(std::shared_ptr<core::NimboEngine> engine,
                                                   registry::RegistryHandle registry,
                                                   common::rt::ShutdownSignal shutdown,
                                                   std::shared_ptr<metric::SharedHllTracker> hll,
                                                   common::rt::Runtime& runtime);

  GrpcEngineService(std::shared_ptr<core::NimboEngine> engine, registry::RegistryHandle registry,
                    common::rt::ShutdownSignal shutdown, std::shared_ptr<metric::SharedHllTracker> hll,
                    common::rt::Runtime& runtime);

  // "{instance}:tp{}:pp{}:dev{}"
  static std::string context_key(std::string_view instance_id, std::uint32_t tp_rank, std::uint32_t pp_rank,
                                 std::int32_t device_id);

  const std::shared_ptr<session::SessionRegistry>& sessions() const { return sessions_; }

  void register_context_batch(proto::Request<RegisterContextRequest> request,
                              proto::Done<RegisterContextResponse> done) override;
  void save(proto::Request<SaveRequest> request, proto::Done<SaveResponse> done) override;
  void load(proto::Request<LoadRequest> request, proto::Done<LoadResponse> done) override;
  void query_prefetch(proto::Request<QueryRequest> request, proto::Done<QueryResponse> done) override;
  void release(proto::Request<ReleaseRequest> request, proto::Done<ReleaseResponse> done) override;
  void unregister_context(proto::Request<UnregisterRequest> request, proto::Done<UnregisterResponse> done) override;
  void query_blocks_for_transfer(proto::Request<QueryBlocksForTransferRequest> request,
                                 proto::Done<QueryBlocksForTransferResponse> done) override;
  void release_transfer_lock(proto::Request<ReleaseTransferLockRequest> request,
                             proto::Done<ReleaseTransferLockResponse> done) override;
  void rdma_handshake(proto::Request<RdmaHandshakeRequest> request, proto::Done<RdmaHandshakeResponse> done) override;
  void shutdown(proto::Request<ShutdownRequest> request, proto::Done<ShutdownResponse> done) override;
  void health(proto::Request<HealthRequest> request, proto::Done<HealthResponse> done) override;
  void session(proto::Request<SessionRequest> request, std::shared_ptr<proto::SessionStream> stream,
               proto::SessionDone done) override;

 private:
  template <class M>
  using Outcome = std::expected<M, grpc::Status>;

  // Runs `body(frame)` (a coroutine giving Outcome<M>) as a task, turns a
  // broken invariant into INTERNAL, finishes the frame and answers.
  template <class M, class Body>
  void spawn_call(CallFrame frame, proto::Done<M> done, Body body);

  // Synchronous bodies: the same without a task.
  template <class M, class Body>
  static void run_call(CallFrame frame, proto::Done<M> done, Body body);

  asio::awaitable<Outcome<RegisterContextResponse>> register_context_batch_body(const CallFrame& frame,
                                                                                RegisterContextRequest request);
  asio::awaitable<Outcome<UnregisterResponse>> unregister_context_body(const CallFrame& frame,
                                                                       UnregisterRequest request);
  asio::awaitable<Outcome<SaveResponse>> save_body(const CallFrame& frame, SaveRequest request);
  asio::awaitable<Outcome<QueryResponse>> query_prefetch_body(const CallFrame& frame, QueryRequest request);
  Outcome<LoadResponse> load_body(const CallFrame& frame, const LoadRequest& request);
  Outcome<ReleaseResponse> release_body(const CallFrame& frame, const ReleaseRequest& request);
  asio::awaitable<Outcome<RdmaHandshakeResponse>> rdma_handshake_body(const CallFrame& frame,
                                                                      RdmaHandshakeRequest request);
  Outcome<QueryBlocksForTransferResponse> query_blocks_for_transfer_body(
      const CallFrame& frame, const QueryBlocksForTransferRequest& request);

  // The save NUMA hint of a request (absent unless every condition holds).
  std::optional<common::numa::NumaNode> save_numa_hint(const SaveRequest& request) const;

  const std::shared_ptr<core::NimboEngine> engine_;
  const registry::RegistryHandle registry_;
  common::rt::ShutdownSignal shutdown_;  // a handle: trigger() is safe from any thread
  const std::shared_ptr<metric::SharedHllTracker> hll_;
  const std::shared_ptr<session::SessionRegistry> sessions_;
  common::rt::Runtime& runtime_;
};

// The session's close watcher: takes the entry if `token` is still current
// and then withdraws the instance. Exposed for tests.
asio::awaitable<void> session_close_watcher(std::shared_ptr<session::SessionRegistry> sessions,
                                            std::shared_ptr<core::NimboEngine> engine,
                                            registry::RegistryHandle registry, std::string instance_id,
                                            std::uint64_t token);

}  // namespace nimbra::server::service
