// Received memory let go of on our own threads while gRPC's memory quota is
// under pressure: large requests keep the server's quota spent while many
// small ones, each held in one slice of what gRPC read, are decoded on the
// Executor, a pool of ours. Releasing such a slice outside gRPC's own calls
// while the quota waits for a reclaimer ends the process (byte_buffer.h), so
// the test passes only if the server survives the load and still answers.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "proto/nimbra.grpc.pb.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/server/serve.h"
#include "proto/src/testing/fake_engine_for_test.h"

namespace nimbra::proto {
namespace {

constexpr std::size_t kQuotaBytes = 1024 * 1024;
constexpr std::size_t kLargeBytes = 2 * kQuotaBytes;
constexpr int kLargeConnections = 4;
constexpr int kSmallConnections = 16;
constexpr auto kLoadTime = std::chrono::seconds(3);

// A FakeEngine behind a server whose quota is smaller than one large
// message; calls are dispatched on a pool of ours.
struct PressedServer {
  PressedServer() : engine(std::make_shared<testing::FakeEngine>()), service(engine, pool.executor()) {
    auto serving = serve_engine("127.0.0.1:0", service, kQuotaBytes);
    if (!serving) throw std::runtime_error(serving.error());
    server = std::move(serving->server);
    port = serving->port;
  }
  ~PressedServer() { shutdown_engine_server(*server, std::chrono::milliseconds(0)); }

  ThreadPool pool{4};  // outlives the service and the server
  std::shared_ptr<testing::FakeEngine> engine;
  EngineServer service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

std::shared_ptr<grpc::Channel> plain_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

bool health_ok(int port) {
  auto stub = nimbra::Engine::NewStub(plain_channel(port));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  HealthRequest request;
  HealthResponse reply;
  return stub->Health(&ctx, request, &reply).ok() && reply.status().ok();
}

SaveRequest save_of(std::size_t hash_bytes) {
  SaveRequest request;
  request.set_instance_id("pressed");
  auto* layer = request.add_saves();
  layer->set_layer_name("l0");
  layer->add_block_ids(0);
  layer->add_block_hashes(std::string(hash_bytes, 'h'));
  return request;
}

TEST(QuotaPressure, TheServerLetsGoOfRequestsDispatchedOnItsExecutor) {
  PressedServer server;
  const SaveRequest large = save_of(kLargeBytes);
  const SaveRequest small = save_of(16);
  const auto until = std::chrono::steady_clock::now() + kLoadTime;
  std::atomic<int> small_answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kLargeConnections + kSmallConnections; ++c) {
    const SaveRequest& request = c < kLargeConnections ? large : small;
    const bool counted = c >= kLargeConnections;
    clients.emplace_back([&, counted] {
      auto stub = nimbra::Engine::NewStub(plain_channel(server.port));
      while (std::chrono::steady_clock::now() < until) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        SaveResponse reply;
        // Past the quota gRPC resets calls of any connection; the others
        // are answered.
        if (stub->Save(&ctx, request, &reply).ok() && counted) small_answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(small_answered.load(), 0);
  EXPECT_TRUE(health_ok(server.port));
}

}  // namespace
}  // namespace nimbra::proto
