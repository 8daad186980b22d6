// Batched RDMA reads between two processes on the emulated NICs (2 NICs x 2
// queue pairs per peer), against process_vm_readv of the same bytes measured
// in the same run. Run it on the emulated platform:
//   emu/run build/bench/nimbra_transfer_bench
//
// The executable starts a copy of itself as the peer (it serves a handshake
// and keeps a registered, pattern-filled buffer); this process connects and
// reads from it.
//
// BM_ReadVsVmReadv/blocks: 16 blocks of 2 MiB per iteration, one descriptor
//   per block; /layers: 64 blocks of 32 layers x 16 KiB pieces (2,048
//   descriptors) per iteration. `ratio` = RDMA throughput / process_vm_readv
//   throughput of the same pieces.
// BM_SmallRead: the cost of one 4 KiB read in microseconds, alone per call
//   (`us_per_read`), beside one process_vm_readv of 4 KiB (`vm_us_per_read`);
//   with /batch 256 reads per call.
// BM_RegisterPool: registering (and unregistering) a 1 GiB pool on both NICs.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/logging/logging.h"
#include "transfer/src/engine/emu_peer_for_test.h"
#include "transfer/src/engine/transfer_engine.h"

namespace {

using namespace nimbra::transfer;
using Clock = std::chrono::steady_clock;

// Size of the buffer on each side. The largest user, either shape of BM_ReadVsVmReadv, spans 32
// MiB, so offsets stay inside it; a larger shape must not exceed this.
constexpr std::size_t kPeerBytes = 64 << 20;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// The connection the benchmarks share. An empty error means it is ready; otherwise engine and
// local may be null, so callers check error first.
struct Peer {
  std::unique_ptr<emu_test::PeerProcess> process;
  std::shared_ptr<TransferEngine> engine;
  std::unique_ptr<emu_test::Buffer> local;
  std::uint64_t remote_src = 0;
  std::string error;
};

// Set up once, on the first call, so process start, registration and handshake are paid a single
// time and outside the timed intervals. A failure is kept as well: later benchmarks see the same
// error and skip without trying again.
Peer& peer() {
  static Peer p = [] {
    Peer p;
    p.process = std::make_unique<emu_test::PeerProcess>(std::vector<std::string>{});
    if (!p.process->ok() || !p.process->channel().send(fmt::format("2 {} 7", kPeerBytes))) {
      p.error = "cannot start the peer process";
      return p;
    }
    auto ready = p.process->channel().recv();
    unsigned long long src = 0, dst = 0;
    // Both addresses must parse before the peer counts as ready, but only src is kept, since the
    // benchmarks only read from the peer.
    if (!ready || std::sscanf(ready->c_str(), "ready %llu %llu", &src, &dst) != 2) {
      p.error = "peer not ready: " + (ready ? *ready : std::string("gone")) + " (run under emu/run)";
      return p;
    }
    p.remote_src = src;
    auto engine = TransferEngine::create(emu_test::kBothNics, 2);
    if (!engine) {
      p.error = engine.error().display_text();
      return p;
    }
    p.engine = *engine;
    p.local = std::make_unique<emu_test::Buffer>(kPeerBytes);
    const HostRegion region{p.local->addr(), p.local->size()};
    // RDMA reads can only land in registered memory, so this comes before any transfer.
    if (auto r = p.engine->register_memory({&region, 1}); !r) {
      p.error = r.error().display_text();
      return p;
    }
    if (auto hs = emu_test::handshake_with_peer(*p.engine, p.process->channel(), "peer"); !hs) {
      p.error = hs.error().display_text();
    }
    return p;
  }();
  return p;
}

// process_vm_readv of the same pieces, IOV_MAX at a time.
bool vm_read(pid_t pid, const std::vector<TransferDesc>& descs) {
  std::vector<iovec> local, remote;
  // The kernel refuses more than IOV_MAX entries per call, 1024 on Linux. The 2,048 descriptors of
  // the layers shape therefore take two calls, the 16 of the blocks shape one.
  for (std::size_t i = 0; i < descs.size(); i += IOV_MAX) {
    local.clear();
    remote.clear();
    std::size_t bytes = 0;
    for (std::size_t j = i; j < std::min(descs.size(), i + IOV_MAX); ++j) {
      local.push_back({reinterpret_cast<void*>(descs[j].local_addr), descs[j].len});
      remote.push_back({reinterpret_cast<void*>(descs[j].remote_addr), descs[j].len});
      bytes += descs[j].len;
    }
    // The call may return fewer bytes than asked, or -1. Comparing with the sum of the lengths
    // catches both.
    if (process_vm_readv(pid, local.data(), local.size(), remote.data(), remote.size(), 0) !=
        static_cast<ssize_t>(bytes)) {
      return false;
    }
  }
  return true;
}

enum Shape : int { kBlocks = 0, kLayers = 1 };

// Both shapes move 32 MiB, 16 x 2 MiB or 2,048 x 16 KiB, so they differ only in the number and
// layout of pieces. Local and remote offsets are equal.
std::vector<TransferDesc> shape_descs(Shape shape, std::uint64_t local, std::uint64_t remote) {
  std::vector<TransferDesc> descs;
  if (shape == kBlocks) {
    for (std::size_t b = 0; b < 16; ++b) descs.push_back({local + b * 2 * kMiB, remote + b * 2 * kMiB, 2 * kMiB});
  } else {
    // 32 layers, each a region of 64 blocks x 16 KiB; a block is one piece per layer.
    constexpr std::size_t kLayerStride = 64 * 16 * kKiB;
    // With blocks outside and layers inside, consecutive descriptors lie one layer stride apart,
    // 64 x 16 KiB = 1 MiB, and are not contiguous.
    for (std::size_t b = 0; b < 64; ++b) {
      for (std::size_t l = 0; l < 32; ++l) {
        // For block 1 in layer 2 this is 2 MiB + 16 KiB.
        const std::size_t off = l * kLayerStride + b * 16 * kKiB;
        descs.push_back({local + off, remote + off, 16 * kKiB});
      }
    }
  }
  return descs;
}

void BM_ReadVsVmReadv(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const auto descs = shape_descs(static_cast<Shape>(state.range(0)), p.local->addr(), p.remote_src);
  std::uint64_t bytes_per_pass = 0;
  for (const TransferDesc& d : descs) bytes_per_pass += d.len;
  // Warm both paths.
  if (!vm_read(p.process->pid(), descs) || !emu_test::transfer_blocking(*p.engine, TransferOp::kRead, "peer", descs)) {
    state.SkipWithError("warm-up read failed");
    return;
  }
  double vm_seconds = 0, rdma_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Both methods run in each iteration, over the same descriptors and into the same local
    // buffer, so slow drift of the machine affects both sides of the ratio.
    if (!vm_read(p.process->pid(), descs)) {
      state.SkipWithError("process_vm_readv failed");
      return;
    }
    const auto t1 = Clock::now();
    auto moved = emu_test::transfer_blocking(*p.engine, TransferOp::kRead, "peer", descs);
    const auto t2 = Clock::now();
    // A transfer can succeed and still report fewer bytes; counting it would inflate the
    // throughput.
    if (!moved || *moved != bytes_per_pass) {
      state.SkipWithError(moved ? "short read" : moved.error().display_text().c_str());
      return;
    }
    vm_seconds += std::chrono::duration<double>(t1 - t0).count();
    const double rdma = std::chrono::duration<double>(t2 - t1).count();
    rdma_seconds += rdma;
    // Only the RDMA interval goes to the library, so its time and bytes per second describe RDMA
    // alone. The process_vm_readv time appears just in the counters.
    state.SetIterationTime(rdma);
  }
  const double bytes = static_cast<double>(bytes_per_pass) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rdma_GBps"] = bytes / rdma_seconds / 1e9;
  state.counters["vm_readv_GBps"] = bytes / vm_seconds / 1e9;
  // The byte counts cancel out, which leaves the inverse ratio of the times: 10 s against 5 s
  // gives 2.0, and above 1 RDMA is the faster.
  state.counters["ratio"] = vm_seconds / rdma_seconds;
}
// The argument is the Shape value, so layers:0 is the blocks shape and layers:1 the layers shape.
// Without UseManualTime the process_vm_readv pass would count in the iteration time.
BENCHMARK(BM_ReadVsVmReadv)->ArgName("layers")->Arg(kBlocks)->Arg(kLayers)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SmallRead(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const auto per_call = static_cast<std::size_t>(state.range(0));
  std::vector<TransferDesc> descs;
  for (std::size_t i = 0; i < per_call; ++i) {
    // Reads of 4 KiB every 8 KiB leave gaps, so neighbours never form one contiguous range. The
    // largest batch ends below 2 MiB.
    descs.push_back({p.local->addr() + i * 8 * kKiB, p.remote_src + i * 8 * kKiB, 4 * kKiB});
  }
  double rdma_seconds = 0, vm_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // One system call per piece, whatever the batch size, while the RDMA side below gets the whole
    // batch in a single call.
    for (const TransferDesc& d : descs) {
      iovec l{reinterpret_cast<void*>(d.local_addr), d.len}, r{reinterpret_cast<void*>(d.remote_addr), d.len};
      process_vm_readv(p.process->pid(), &l, 1, &r, 1, 0);
    }
    const auto t1 = Clock::now();
    auto moved = emu_test::transfer_blocking(*p.engine, TransferOp::kRead, "peer", descs);
    const auto t2 = Clock::now();
    if (!moved) {
      state.SkipWithError(moved.error().display_text().c_str());
      return;
    }
    vm_seconds += std::chrono::duration<double>(t1 - t0).count();
    rdma_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  // Divides by single reads and not by calls: 1,000 iterations of 256 are 256,000 reads, so 0.5 s
  // in total would be about 1.95 us each.
  const double reads = static_cast<double>(state.iterations() * per_call);
  state.counters["us_per_read"] = rdma_seconds * 1e6 / reads;
  state.counters["vm_us_per_read"] = vm_seconds * 1e6 / reads;
}
BENCHMARK(BM_SmallRead)->ArgName("batch")->Arg(1)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterPool(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // Mapped once, outside the loop, so the timing does not include allocating it.
  emu_test::Buffer pool(1024 * kMiB);
  if (pool.data() == nullptr) {
    state.SkipWithError("cannot map 1 GiB");
    return;
  }
  const HostRegion region{pool.addr(), pool.size()};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = p.engine->register_memory({&region, 1});
    const auto t1 = Clock::now();
    // Runs after t1, so unregistering is not part of the reported time. It is needed in each pass
    // so that the next one registers the region anew. The region is named by its start address
    // alone.
    if (!r || !p.engine->unregister_memory({&region.addr, 1})) {
      state.SkipWithError("registration failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_RegisterPool)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nimbra::common::logging::init_stderr("warn");
  // The copy started by peer() finds its channel in the environment, serves and exits here. This
  // has to come before the benchmark setup, or the child would run the benchmarks itself.
  if (auto ch = emu_test::peer_channel_from_env()) return emu_test::serve_as_peer(*ch);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Sent only after the last benchmark, because the reads need the peer's buffer to stay in place.
  if (peer().process) peer().process->channel().send("quit");
  return 0;
}
