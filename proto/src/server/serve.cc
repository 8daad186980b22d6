/*
 * Builds the gRPC server around a caller-owned EngineServer, registered by pointer as a generic
 * callback service, so the service must outlive the returned server.
 */
#include "proto/src/server/serve.h"

#include <climits>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>

#include "proto/src/rpc/callback_queue.h"
#include "proto/src/rpc/grpc_log.h"

namespace nimbra::proto {

std::expected<ServingEngine, std::string> serve_engine(const std::string& address, EngineServer& service,
                                                       std::size_t memory_quota) {
  install_grpc_log();
  keep_callback_queue_alive();
  grpc::ServerBuilder builder;
  grpc::ResourceQuota quota("nimbra-engine-server");
  quota.Resize(memory_quota);
  // The builder takes its own reference, so the local quota object may go out of scope when this
  // function returns.
  builder.SetResourceQuota(quota);
  ServingEngine serving;
  // gRPC writes the port through this pointer during BuildAndStart(), so `serving` must stay in
  // place until then; a failed bind leaves 0.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &serving.port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // gRPC sets SO_REUSEPORT by default: a second server on a taken address
  // would start and the kernel would split new connections between the two.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterCallbackGenericService(&service);
  serving.server = builder.BuildAndStart();
  if (serving.server == nullptr || serving.port == 0) {
    return std::unexpected(fmt::format("failed to bind gRPC server to {}", address));
  }
  return serving;
}

void shutdown_engine_server(grpc::Server& server, std::chrono::milliseconds grace) {
  // Shutdown() takes an absolute deadline; a grace of 0 cancels open calls at once.
  server.Shutdown(std::chrono::system_clock::now() + grace);
  server.Wait();
}

}  // namespace nimbra::proto
