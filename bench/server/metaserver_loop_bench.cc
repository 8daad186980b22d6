// Registration throughput of the MetaServer client against the test
// MetaServer (emu/metaserver: Python, gRPC on loopback), through the real
// gRPC port, in hashes per second.
//
//  (a) batched (the client): rounds of a full queue of save batches (256
//      commands of 4 hashes, as the insert worker queues them) drained by the
//      registration loop; timed until the MetaServer holds the round's last
//      hash.
//  (b) baseline: the same batches sent one InsertBlockHashes call each, one
//      after the other, over one connection (what the MetaServer takes
//      without batching).
//  (c) a producer that queues save batches at a fixed offered rate (default
//      20,000 batches of 4 hashes per second, above what the save path seals
//      on this host) for 3 s: hashes dropped for a full queue or failed calls
//      must be 0.
//  (d) the same producer against an in-process MetaServer that answers at
//      once: the drops the client itself causes.
// Prints hashes/s of each and the ratio batched / baseline. Nothing is
// asserted; the exit status is non-zero only when a step fails.
//
// Run: build/bench/nimbra_server_bench [offered_batches_per_s]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/src/runtime/runtime.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/internode/fake_metaserver_for_test.h"
#include "core/src/internode/registration_client.h"
#include "server/src/internode/grpc_metaserver_port.h"

namespace nimbra {
namespace {

namespace rt = common::rt;
namespace ci = core::internode;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDepth = 256;
constexpr std::size_t kHashesPerBatch = 4;

ci::Hash hash_of(std::uint64_t n) {
  ci::Hash h(16, 0);
  for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

std::vector<ci::Hash> batch(std::uint64_t& next) {
  std::vector<ci::Hash> out;
  for (std::size_t i = 0; i < kHashesPerBatch; ++i) out.push_back(hash_of(next++));
  return out;
}

// The test MetaServer as a child process; its port from its first line.
struct MetaServerProcess {
  pid_t pid = -1;
  int port = 0;

  MetaServerProcess() {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string build = exe.parent_path().parent_path().string();
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "emu" / "metaserver").string();
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("NIMBRA_BUILD_DIR", build.c_str(), 1);
      execl(script.c_str(), script.c_str(), "--addr", "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256];
    if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::sscanf(line, "MetaServer listening on port %d", &port);
    }
    if (out != nullptr) std::fclose(out);
  }
  ~MetaServerProcess() {
    if (pid > 0) {
      kill(pid, SIGINT);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string uri() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// Queues save batches at `offered_per_s` for 3 s, then a marker once the
// queue has drained; true when the marker was registered.
struct Paced {
  std::uint64_t offered = 0;
  double secs = 0;
};
Paced run_paced(ci::RegistrationClient& client, double offered_per_s, std::uint64_t& next, const char* ns) {
  Paced out;
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / offered_per_s);
  while (Clock::now() - start < std::chrono::seconds(3)) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(out.offered));
    if (Clock::now() < due) continue;
    client.try_register_namespace(ns, batch(next));
    ++out.offered;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.try_register_namespace(ns, batch(next));
  out.secs = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// Waits until the MetaServer holds `last` (registered after every earlier hash).
bool wait_registered(ci::RegistrationClient& client, rt::Runtime& runtime, const std::string& ns,
                     const ci::Hash& last) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    std::vector<ci::Hash> asked(1, last);
    auto query = [&client, &ns, &asked]() -> asio::awaitable<std::expected<std::vector<core::NodePrefix>, std::string>> {
      co_return co_await client.query_prefix(ns, asked);
    };
    auto nodes = runtime.block_on(std::move(query));
    if (nodes && !nodes->empty() && (*nodes)[0].prefix == 1) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

int run(double offered_per_s) {
  MetaServerProcess meta;
  if (meta.port == 0) {
    fmt::print(stderr, "could not start emu/metaserver\n");
    return 1;
  }
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
  core::testing_support::TestMetrics metrics;
  auto port = server::internode::make_grpc_metaserver_port(meta.uri());
  if (!port) return 1;
  ci::RegistrationClientConfig config;
  config.metaserver_addr = meta.uri();
  config.advertise_addr = "127.0.0.1:1";
  config.queue_depth = kDepth;
  config.metrics = &metrics.core();
  auto started = runtime.block_on([&]() -> asio::awaitable<common::TextResult<std::shared_ptr<ci::RegistrationClient>>> {
    co_return ci::RegistrationClient::start(config, *port, runtime);
  });
  if (!started) return 1;
  std::shared_ptr<ci::RegistrationClient> client = *started;
  std::uint64_t next = 0;
  // Warm-up: the session is up and the first round is through.
  for (std::size_t i = 0; i < kDepth; ++i) client->try_register_namespace("warm", batch(next));
  if (!wait_registered(*client, runtime, "warm", hash_of(next - 1))) return 1;

  // (a) batched.
  constexpr int kRounds = 20;
  const auto a_start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < kDepth; ++i) client->try_register_namespace("ns", batch(next));
    if (!wait_registered(*client, runtime, "ns", hash_of(next - 1))) return 1;
  }
  const double a_secs = std::chrono::duration<double>(Clock::now() - a_start).count();
  const double a_rate = kRounds * kDepth * kHashesPerBatch / a_secs;

  // (b) one call per save batch over one connection.
  const int b_calls = 2000;
  auto connection = runtime.block_on([&]() -> asio::awaitable<std::expected<std::unique_ptr<ci::MetaServerConnection>, std::string>> {
    co_return co_await (*port)->connect(std::chrono::seconds(5));
  });
  if (!connection) return 1;
  const ci::NodeIdentity self{"127.0.0.1:2", "bench-baseline"};
  (void)runtime.block_on([&]() -> asio::awaitable<ci::RpcResult<std::uint64_t>> {
    co_return co_await (*connection)->heartbeat_node(self, std::chrono::seconds(5));
  });
  std::vector<std::vector<ci::Hash>> batches;
  for (int i = 0; i < b_calls; ++i) batches.push_back(batch(next));
  const auto b_start = Clock::now();
  const bool b_ok = runtime.block_on([&]() -> asio::awaitable<bool> {
    for (const auto& hashes : batches) {
      auto reply = co_await (*connection)->insert_block_hashes("base", hashes, self, std::chrono::seconds(5));
      if (!reply) co_return false;
    }
    co_return true;
  });
  const double b_secs = std::chrono::duration<double>(Clock::now() - b_start).count();
  if (!b_ok) return 1;
  const double b_rate = b_calls * kHashesPerBatch / b_secs;

  // (c) a producer at a fixed offered rate.
  const Paced paced = run_paced(*client, offered_per_s, next, "paced");
  const bool c_ok = wait_registered(*client, runtime, "paced", hash_of(next - 1));
  const double c_secs = paced.secs;
  const std::uint64_t offered = paced.offered;
  const std::int64_t queue_full = metrics.sum("nimbra_metaserver_registration_queue_full");
  const std::int64_t failed = metrics.sum("nimbra_metaserver_registration_failures");

  fmt::print("MetaServer registration throughput (test MetaServer: Python gRPC on loopback)\n");
  fmt::print("  (a) batched, client queue and loop        {:10.0f} hashes/s\n", a_rate);
  fmt::print("  (b) one call per save batch (baseline)    {:10.0f} hashes/s\n", b_rate);
  fmt::print("      batched / baseline                    {:10.2f}x\n", a_rate / b_rate);
  fmt::print("  (c) offered {:.0f} batches/s x {} hashes for 3 s: {} hashes; the last registered after {:.2f} s: {}; "
             "dropped: {} (queue full), {} (failed calls)\n"
             "      (a queue of {} batches rides out a stall of the loop or the MetaServer of {:.0f} ms at this rate)\n",
             offered_per_s, kHashesPerBatch, offered * kHashesPerBatch, c_secs, c_ok ? "yes" : "no", queue_full,
             failed, kDepth, 1000.0 * kDepth / offered_per_s);
  runtime.block_on([client]() -> asio::awaitable<void> { co_await client->shutdown(); });

  // (d) the same producer against an in-process MetaServer that answers at
  // once: what the client and its loop lose on their own.
  core::testing_support::TestMetrics local_metrics;
  auto fake = std::make_shared<core::testing_support::FakeMetaServer>();
  config.metrics = &local_metrics.core();
  auto local = runtime.block_on([&]() -> asio::awaitable<common::TextResult<std::shared_ptr<ci::RegistrationClient>>> {
    co_return ci::RegistrationClient::start(config, fake, runtime);
  });
  if (!local) return 1;
  const Paced d = run_paced(**local, offered_per_s, next, "local");
  const bool d_ok = fake->wait_for_count("InsertBlockHashes", 1) &&
                    fake->wait_for([&](const auto& calls) {
                      return !calls.empty() && calls.back().method == "InsertBlockHashes" &&
                             calls.back().hashes.back() == hash_of(next - 1);
                    });
  fmt::print("  (d) the same against an in-process MetaServer: {} hashes; dropped: {} (queue full)\n",
             d.offered * kHashesPerBatch, local_metrics.sum("nimbra_metaserver_registration_queue_full"));
  runtime.block_on([c = *local]() -> asio::awaitable<void> { co_await c->shutdown(); });
  return c_ok && d_ok ? 0 : 1;
}

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
  const double offered = argc > 1 ? std::atof(argv[1]) : 20000.0;
  return nimbra::run(offered > 0 ? offered : 20000.0);
}
