#include "proto/src/rpc/callback_queue.h"

#include <mutex>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace nimbra::proto {

void keep_callback_queue_alive() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A started server with a callback service and no ports takes a
    // reference on the shared queue and keeps it. Deliberately never
    // destroyed.
    static auto* service = new grpc::CallbackGenericService();
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(service);
    static auto* server = builder.BuildAndStart().release();
    (void)server;
  });
}

}  // namespace nimbra::proto
