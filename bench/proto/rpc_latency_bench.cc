// Round-trip latency of an empty unary call (Health) on loopback, through the
// EngineServer dispatch and, as the baseline beside it, through a stock
// generated callback service answering the same call. Also the cost of the
// protocol's decoding against the generated parser alone.
//
// Prints p50/p99 per server and the ratio dispatch / stock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "common/src/logging/logging.h"
#include "proto/nimbra.grpc.pb.h"
#include "proto/src/codec/wire_codec.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/rpc/grpc_log.h"
#include "proto/src/rpc/message_limits.h"
#include "proto/src/server/engine_server.h"
#include "proto/src/server/serve.h"

namespace nimbra::proto {
namespace {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};
// Written by measure under "dispatch" or "stock" and read by main. The library may call a
// benchmark function several times while it settles the iteration count; each completed call
// overwrites the entry, so the last one is what main prints.
std::map<std::string, Percentiles> g_results;

// Health answers at once; every other operation is unused here.
class HealthOnly final : public Engine {
 public:
  void health(Request<HealthRequest>, Done<HealthResponse> done) override {
    Response<HealthResponse> r;
    r.message.mutable_status()->set_ok(true);
    done(std::move(r));
  }
  // This and the overrides below drop their Done without calling it, so only Health can be
  // measured against this engine.
  void register_context_batch(Request<RegisterContextRequest>, Done<RegisterContextResponse>) override {}
  void save(Request<SaveRequest>, Done<SaveResponse>) override {}
  void load(Request<LoadRequest>, Done<LoadResponse>) override {}
  void query_prefetch(Request<QueryRequest>, Done<QueryResponse>) override {}
  void release(Request<ReleaseRequest>, Done<ReleaseResponse>) override {}
  void unregister_context(Request<UnregisterRequest>, Done<UnregisterResponse>) override {}
  void query_blocks_for_transfer(Request<QueryBlocksForTransferRequest>,
                                 Done<QueryBlocksForTransferResponse>) override {}
  void release_transfer_lock(Request<ReleaseTransferLockRequest>, Done<ReleaseTransferLockResponse>) override {}
  void rdma_handshake(Request<RdmaHandshakeRequest>, Done<RdmaHandshakeResponse>) override {}
  void shutdown(Request<ShutdownRequest>, Done<ShutdownResponse>) override {}
  void session(Request<SessionRequest>, std::shared_ptr<SessionStream>, SessionDone) override {}
};

class StockHealth final : public nimbra::Engine::CallbackService {
  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* ctx, const HealthRequest*,
                                   HealthResponse* response) override {
    // The response has to be complete before Finish, which hands it to gRPC for sending.
    response->mutable_status()->set_ok(true);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

void measure(benchmark::State& state, const std::string& name, int port) {
  grpc::ChannelArguments args;
  // Gives this channel its own connection; by default gRPC may share one between channels with
  // equal target and arguments. Each measure call thus starts on a fresh connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = nimbra::Engine::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  std::vector<double> us;
  // Avoids regrowth for the first 200,000 samples. Later growth happens after t1, so it never
  // enters a latency sample, though it does count in the benchmark's own time.
  us.reserve(200000);
  for (auto _ : state) {
    // A ClientContext serves one call only, so each iteration makes a new one, before the clock
    // starts.
    grpc::ClientContext ctx;
    HealthResponse response;
    const auto t0 = std::chrono::steady_clock::now();
    const grpc::Status st = stub->Health(&ctx, HealthRequest(), &response);
    const auto t1 = std::chrono::steady_clock::now();
    // Leaves before the percentiles are computed, so a failed run stores nothing in g_results.
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Picks by index from the sorted samples: 200 samples give us[100] and us[198]. The loop has run
  // at least once here, so us is not empty; a single sample serves as both percentiles.
  Percentiles p{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  g_results[name] = p;
}

void BM_HealthEngineServer(benchmark::State& state) {
  // Declared before the service that uses its executor, so it is destroyed after it.
  ThreadPool pool(4);
  EngineServer service(std::make_shared<HealthOnly>(), pool.executor());
  service.set_max_decoding_message_size(kServerMessageLimit);
  service.set_max_encoding_message_size(kServerMessageLimit);
  // Port 0 lets the system choose a free port; the real one comes back in serving->port.
  auto serving = serve_engine("127.0.0.1:0", service);
  if (!serving) {
    state.SkipWithError(serving.error().c_str());
    return;
  }
  measure(state, "dispatch", serving->port);
  // Runs after a failed measurement too, because measure reports errors through state and returns
  // normally. The server has to stop before service and pool go out of scope.
  shutdown_engine_server(*serving->server, std::chrono::milliseconds(0));
}
// The client thread spends most of a call blocked. Real time makes the two seconds wall-clock
// time, where CPU time would count only the small part spent running.
BENCHMARK(BM_HealthEngineServer)->MinTime(2.0)->UseRealTime();

void BM_HealthStockServer(benchmark::State& state) {
  StockHealth service;
  grpc::ServerBuilder builder;
  int port = 0;
  // port is filled in by BuildAndStart, so it must not be read before that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  measure(state, "stock", port);
  // The deadline is already reached, so calls still open are cancelled and not waited for. Wait
  // then returns once the server is down, while service still exists.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}
BENCHMARK(BM_HealthStockServer)->MinTime(2.0)->UseRealTime();

// A Save request of 32 layers x 256 blocks (32-byte hashes): the protocol's
// decoding (check, then generated parser) against the generated parser alone.
std::string save_request_bytes() {
  SaveRequest save;
  save.set_instance_id("instance-0");
  for (int l = 0; l < 32; ++l) {
    auto* layer = save.add_saves();
    layer->set_layer_name("model.layers." + std::to_string(l) + ".attn");
    for (int b = 0; b < 256; ++b) {
      layer->add_block_ids(b);
      // The hash is byte b repeated 32 times, so the 256 blocks of a layer differ and each layer
      // repeats the same set. Hashes alone make 32 x 256 x 32 = 262,144 bytes of the request.
      layer->add_block_hashes(std::string(32, static_cast<char>(b)));
    }
  }
  return save.SerializeAsString();
}

void BM_DecodeSaveProtocol(benchmark::State& state) {
  const std::string bytes = save_request_bytes();
  // A view without a copy; bytes must outlive it.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Declared outside the loop, as in the generated-only benchmark, so both reuse one message
  // across iterations and stay comparable.
  SaveRequest m;
  // DoNotOptimize keeps the compiler from discarding a decode whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(span, m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSaveProtocol);

void BM_DecodeSaveGeneratedOnly(benchmark::State& state) {
  const std::string bytes = save_request_bytes();
  SaveRequest m;
  for (auto _ : state) benchmark::DoNotOptimize(m.ParseFromString(bytes));
  // Total bytes over all iterations, from which the library derives bytes per second. Both decode
  // benchmarks use the same input, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSaveGeneratedOnly);

}  // namespace
}  // namespace nimbra::proto

int main(int argc, char** argv) {
  nimbra::common::logging::init_stderr("warn");
  nimbra::proto::install_grpc_log();
  // gRPC counts its initialisations. Holding one for the whole run keeps the library from being
  // torn down and started again between benchmarks.
  grpc_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using nimbra::proto::g_results;
  // A filter or a failed run can leave one side out. Checking first avoids operator[] inserting a
  // zero entry and the ratio dividing by it. With p50 of 60 us against 50 us the ratio is 1.20.
  if (g_results.count("dispatch") && g_results.count("stock")) {
    const auto& d = g_results["dispatch"];
    const auto& s = g_results["stock"];
    std::printf("empty unary call on loopback: dispatch p50 %.1f us p99 %.1f us; stock p50 %.1f us p99 %.1f us; "
                "ratio dispatch/stock p50 %.2f p99 %.2f\n",
                d.p50_us, d.p99_us, s.p50_us, s.p99_us, d.p50_us / s.p50_us, d.p99_us / s.p99_us);
  }
  return 0;
}
