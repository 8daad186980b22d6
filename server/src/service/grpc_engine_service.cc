/*
 * Builds the engine service and answers its health, shutdown and session calls. Opening a session
 * installs a token for its instance in the session registry, and the end of that call spawns a
 * coroutine that cleans up the instance only if the token still counts. That coroutine gets its
 * own handles to the session registry, the engine and the context registry, so it does not depend
 * on the service object.
 */
#include "server/src/service/grpc_engine_service.h"

#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/offload/nimbo_engine.h"
#include "server/src/registry/context_key.h"
#include "server/src/service/instance_cleanup.h"
#include "server/src/service/service_call.h"

namespace nimbra::server::service {
namespace {
constexpr std::string_view kLogTarget = kServiceLogTarget;
constexpr std::string_view kStreamClosed = "stream closed";
}  // namespace

// Goes through make_shared because save() and query_prefetch() call shared_from_this(), which
// needs an object already owned by a shared_ptr.
std::shared_ptr<GrpcEngineService> GrpcEngineService::create(std::shared_ptr<core::NimboEngine> engine,
                                                             registry::RegistryHandle registry,
                                                             common::rt::ShutdownSignal shutdown,
                                                             std::shared_ptr<metric::SharedHllTracker> hll,
                                                             common::rt::Runtime& runtime) {
  return std::make_shared<GrpcEngineService>(std::move(engine), std::move(registry), std::move(shutdown),
                                             std::move(hll), runtime);
}

// The session registry is created here and not passed in, so tokens belong to this one service.
// The runtime is taken by reference and its address goes into the close callbacks, so it must
// outlive them.
GrpcEngineService::GrpcEngineService(std::shared_ptr<core::NimboEngine> engine, registry::RegistryHandle registry,
                                     common::rt::ShutdownSignal shutdown,
                                     std::shared_ptr<metric::SharedHllTracker> hll, common::rt::Runtime& runtime)
    : engine_(std::move(engine)),
      registry_(std::move(registry)),
      shutdown_(std::move(shutdown)),
      hll_(std::move(hll)),
      sessions_(session::SessionRegistry::create()),
      runtime_(runtime) {}

std::string GrpcEngineService::context_key(std::string_view instance_id, std::uint32_t tp_rank,
                                           std::uint32_t pp_rank, std::int32_t device_id) {
  return registry::make_context_key(instance_id, tp_rank, pp_rank, device_id);
}

// ---- Health and Shutdown ----------------------------------------------------

void GrpcEngineService::health(proto::Request<HealthRequest>, proto::Done<HealthResponse> done) {
  run_call(CallFrame("health"), std::move(done), [](const CallFrame& frame) -> Outcome<HealthResponse> {
    frame.request("");
    HealthResponse reply;
    *reply.mutable_status() = ok_response_status();
    frame.completed("ok");
    return reply;
  });
}

void GrpcEngineService::shutdown(proto::Request<ShutdownRequest>, proto::Done<ShutdownResponse> done) {
  run_call(CallFrame("shutdown"), std::move(done), [this](const CallFrame& frame) -> Outcome<ShutdownResponse> {
    frame.detail("requested");
    NIMBRA_WARN("Shutdown requested via RPC");
    // Latched: a task that starts waiting only after this call still sees it.
    shutdown_.trigger();
    // The reply is built after the trigger, so ok says that shutdown was requested, not that it
    // has finished.
    ShutdownResponse reply;
    *reply.mutable_status() = ok_response_status();
    frame.completed("ok");
    return reply;
  });
}

// ---- Session -----------------------------------------------------------------

void GrpcEngineService::session(proto::Request<SessionRequest> request, std::shared_ptr<proto::SessionStream>,
                                proto::SessionDone done) {
  const SessionRequest& message = request.message;
  // An empty id is refused before install(), so it gets neither a token nor a close callback.
  if (message.instance_id().empty()) {
    done(std::unexpected(invalid_argument("instance_id must not be empty")));
    return;
  }
  const std::uint64_t token =
      sessions_->install(message.instance_id(), message.namespace_(), message.tp_size(), message.world_size());
  NIMBRA_INFO("Session opened: instance_id={} namespace={} tp_size={} world_size={} token={}",
              common::clipped(message.instance_id()), common::clipped(message.namespace_()), message.tp_size(),
              message.world_size(), token);
  // The watcher: the dispatch runs on_closed once the call is over for any
  // reason (client gone, cancelled, server stopping).
  proto::SessionAccepted accepted;
  // The callback runs after this function has returned, so it owns its handles and a copy of the
  // instance id instead of referring to the message. It moves those captures out when called,
  // which makes it good for a single call. Cleanup has to await, so the callback only spawns it.
  accepted.on_closed = [sessions = sessions_, engine = engine_, registry = registry_, runtime = &runtime_,
                        instance_id = message.instance_id(), token]() mutable {
    runtime->spawn(session_close_watcher(std::move(sessions), std::move(engine), std::move(registry),
                                         std::move(instance_id), token));
  };
  done(std::move(accepted));
}

// Cleans up after a closed session unless a newer one has replaced it. Say a client opens with
// token 7, reconnects and gets token 8: when the first stream closes, take() refuses 7 and the
// instance is left alone; when the second closes, take() accepts 8 and cleanup runs.
asio::awaitable<void> session_close_watcher(std::shared_ptr<session::SessionRegistry> sessions,
                                            std::shared_ptr<core::NimboEngine> engine,
                                            registry::RegistryHandle registry, std::string instance_id,
                                            std::uint64_t token) {
  // This test has to come before any cleanup, or a late close of an old stream would tear down an
  // instance that a newer session is using.
  if (!sessions->take(instance_id, token)) {
    NIMBRA_DEBUG("Session closed: instance_id={} token={} superseded — skip cleanup", common::clipped(instance_id),
                 token);
    co_return;
  }
  NIMBRA_INFO("Session closed: instance_id={} token={} — running cleanup", common::clipped(instance_id), token);
  InstanceCleanup cleanup;
  // The coroutine is spawned on its own with no caller to handle a failure, so an InternalFault is
  // logged here and ends the cleanup.
  try {
    cleanup = co_await cleanup_instance(engine, registry, instance_id);
  } catch (const common::InternalFault& fault) {
    NIMBRA_ERROR("Session cleanup ({}) of instance {} stopped: {}", kStreamClosed, common::clipped(instance_id),
                 fault.what());
    co_return;
  }
  if (cleanup.tensors_released > 0) {
    NIMBRA_INFO("Session cleanup ({}): dropped {} CUDA tensors for instance {}", kStreamClosed,
                cleanup.tensors_released, common::clipped(instance_id));
  }
  // An engine error is only logged at debug level and does not affect the tensor count reported
  // above.
  if (!cleanup.engine) {
    NIMBRA_DEBUG("Session cleanup ({}): engine.unregister_instance({}) returned {}", kStreamClosed,
                 common::clipped(instance_id), cleanup.engine.error().display_text());
  }
}

}  // namespace nimbra::server::service
