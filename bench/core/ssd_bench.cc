// SSD cache tier: write and prefetch throughput, against fio.
//
// Measured on a file system that honours O_DIRECT (a scratch directory under
// /var/tmp), at queue depth 16 (the tier's write and prefetch in-flight
// limits, fio's iodepth):
//  - BM_SsdWrite: ingest_batch of 256 MiB of sealed blocks in pinned memory,
//    timed until every block is committed in the ring index;
//  - BM_SsdPrefetch: prefetch of those 256 MiB back into fresh pinned memory
//    (batches of 32 blocks submitted together), timed until every batch is
//    answered with its rebuilt blocks.
// Layouts (arg "layout"): 0, one 2 MiB segment per block; 1, a per-layer
// block of 32 slots of 16 KiB (one vectored request of 32 buffers).
// Baseline: fio --ioengine=io_uring --direct=1 --iodepth=16 --bs=<block
// size>, 256 MiB per pass, on a file in the same directory laid out by one
// unmeasured pass (the tier likewise overwrites a ring it laid out once).
// Each iteration runs one fio pass, then one tier pass; the disk of a shared
// machine drifts, so vs_fio is the median over iterations of (tier pass rate
// / the fio pass just before it).
// Counters: GBps (tier), fio_GBps, vs_fio, cpu_s_per_GB (CPU seconds of the
// whole process per GB moved: runtime workers, ring threads and the kernel's
// io_uring workers) and fio_cpu_s_per_GB (usr + sys that fio reports for its
// job, which leaves out fio's other threads).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/src/runtime/runtime.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core::backing {
namespace {

namespace rt = common::rt;

constexpr std::uint32_t kQueueDepth = 16;
constexpr std::uint64_t kPassBytes = 256ull << 20;
constexpr std::size_t kPrefetchBatch = 32;
constexpr double kGB = 1e9;

struct Shape {
  std::uint64_t slots;
  std::uint64_t slot_bytes;
  std::uint64_t block_bytes() const { return slots * slot_bytes; }
};
constexpr Shape kShapes[] = {{1, 2ull << 20}, {32, 16ull << 10}};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/var/tmp/nimbra-ssd-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- fio ------------------------------------------------------------------

struct FioResult {
  double bytes_per_second = 0;
  double cpu_seconds_per_gb = 0;
};

// The number after `"key" :` following `from` in fio's JSON output.
std::optional<double> json_number(std::string_view text, std::string_view key, std::size_t from) {
  const std::string needle = fmt::format("\"{}\" : ", key);
  const std::size_t at = text.find(needle, from);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(text.substr(at + needle.size(), 32)).c_str(), nullptr);
}

std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// One fio job on `file`: "write" or "read" of kPassBytes per loop.
std::optional<FioResult> run_fio(const std::filesystem::path& file, std::string_view rw, std::uint64_t block_bytes,
                                 int loops) {
  const std::string command = fmt::format(
      "fio --name=baseline --filename={} --size={} --bs={} --iodepth={} --ioengine=io_uring --direct=1 "
      "--rw={} --loops={} --numjobs=1 --output-format=json 2>/dev/null",
      file.string(), kPassBytes, block_bytes, kQueueDepth, rw, loops);
  auto out = run_command(command);
  if (!out) return std::nullopt;
  const std::size_t section = out->find(fmt::format("\"{}\" : {{", rw));
  if (section == std::string::npos) return std::nullopt;
  auto bw = json_number(*out, "bw_bytes", section);
  auto runtime_ms = json_number(*out, "job_runtime", section);
  auto usr = json_number(*out, "usr_cpu", section);
  auto sys = json_number(*out, "sys_cpu", section);
  if (!bw || !runtime_ms || !usr || !sys || *bw <= 0) return std::nullopt;
  const double gb = static_cast<double>(kPassBytes) * loops / kGB;
  return FioResult{*bw, (*usr + *sys) / 100.0 * (*runtime_ms / 1000.0) / gb};
}

// ---- the tier ---------------------------------------------------------------

class Tier {
 public:
  Tier(const Shape& shape, const std::filesystem::path& dir)
      : shape_(shape),
        runtime_(rt::RuntimeOptions{.worker_threads = 4}),
        pool_(std::make_shared<PinnedAllocator>(*PinnedAllocator::new_global(3 * kPassBytes, 1, {}, source_))) {
    const std::uint64_t count = kPassBytes / shape.block_bytes();
    for (std::uint64_t b = 0; b < count; ++b) {
      auto allocation = pool_->allocate(shape.block_bytes(), common::numa::NumaNode::UNKNOWN);
      if (!allocation) return;
      for (std::uint64_t i = 0; i < shape.block_bytes(); i += 4096) allocation->ptr()[i] = std::byte(b + i);
      std::vector<RawBlockRef> slots;
      for (std::uint64_t s = 0; s < shape.slots; ++s) {
        std::vector<Segment> one{Segment::cut(allocation, allocation->ptr() + s * shape.slot_bytes, shape.slot_bytes)};
        slots.push_back(std::make_shared<const RawBlock>(std::move(one)));
      }
      blocks_.push_back(
          std::make_shared<const SealedBlock>(std::vector<std::int32_t>(shape.slots, 0), std::move(slots)));
    }
    SsdCacheConfig config;
    config.paths = {dir / "tier.dat"};
    config.capacity_bytes = 2 * kPassBytes;
    config.write_inflight = kQueueDepth;
    config.prefetch_inflight = kQueueDepth;
    config.prefetch_queue_depth = static_cast<std::uint32_t>(count / kPrefetchBatch + 1);
    AllocateFn allocate = [pool = pool_](std::uint64_t bytes, std::optional<common::numa::NumaNode>) {
      return pool->allocate(bytes, common::numa::NumaNode::UNKNOWN);
    };
    store_ = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<SsdBackingStore>> {
      auto store = SsdBackingStore::new_ssd(config, allocate, false);
      co_return store ? *store : nullptr;
    });
    // Lay the whole ring out once, so measured writes overwrite written
    // extents, as fio's measured jobs do.
    if (store_) {
      (void)write_pass();
      (void)write_pass();
    }
  }

  ~Tier() {
    store_.reset();
    blocks_.clear();
  }

  bool ok() const { return store_ != nullptr && blocks_.size() == kPassBytes / shape_.block_bytes(); }

  // Writes every block under fresh keys; returns the keys once all are
  // committed (empty when a write failed).
  std::vector<common::BlockKey> write_pass() {
    std::vector<common::BlockKey> keys;
    SsdWriteCommand batch;
    for (const SealedBlockRef& block : blocks_) {
      const std::uint64_t n = next_key_++;
      common::BlockKey key{"bench", std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&n),
                                                                  reinterpret_cast<const std::uint8_t*>(&n) + 8)};
      keys.push_back(key);
      batch.emplace_back(std::move(key), block);
    }
    store_->ingest_batch(std::move(batch));
    // Poll until every block is committed (a failed write never is). Blocks
    // commit in placement order, so each poll looks only past the committed
    // prefix.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t committed = 0;
    for (;;) {
      committed += store_->committed_prefix_len(std::span(keys).subspan(committed));
      if (committed == keys.size()) return keys;
      if (std::chrono::steady_clock::now() > give_up) return {};
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Reads `keys` back in batches submitted together; the number of blocks
  // read.
  std::size_t prefetch_pass(const std::vector<common::BlockKey>& keys) {
    std::vector<rt::oneshot::Receiver<PrefetchedBlocks>> answers;
    for (std::size_t at = 0; at < keys.size(); at += kPrefetchBatch) {
      std::vector<common::BlockKey> chunk(keys.begin() + at,
                                          keys.begin() + std::min(keys.size(), at + kPrefetchBatch));
      answers.push_back(std::move(store_->submit_prefix(std::move(chunk)).second));
    }
    std::size_t read = 0;
    for (auto& answer : answers) {
      auto blocks = answer.recv_blocking();
      if (blocks) read += blocks->size();
    }
    return read;
  }

 private:
  const Shape shape_;
  rt::Runtime runtime_;
  HostMemorySource source_;
  std::shared_ptr<PinnedAllocator> pool_;
  std::vector<SealedBlockRef> blocks_;
  std::shared_ptr<SsdBackingStore> store_;
  std::uint64_t next_key_ = 0;
};

// fio's `rw` job on a file laid out by one unmeasured write pass.
class FioBaseline {
 public:
  FioBaseline(const std::filesystem::path& dir, std::string_view rw, std::uint64_t block_bytes)
      : file_(dir / "fio.dat"), rw_(rw), block_bytes_(block_bytes) {
    ok_ = run_fio(file_, "write", block_bytes_, 1).has_value();
  }
  ~FioBaseline() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  FioBaseline(const FioBaseline&) = delete;
  FioBaseline& operator=(const FioBaseline&) = delete;

  // One pass of kPassBytes.
  std::optional<FioResult> measure() const {
    if (!ok_) return std::nullopt;
    return run_fio(file_, rw_, block_bytes_, 1);
  }

 private:
  std::filesystem::path file_;
  std::string rw_;
  std::uint64_t block_bytes_;
  bool ok_ = false;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Each iteration runs one fio pass (untimed) and then `pass`, one pass of
// the tier over the same volume (timed; false on failure). The disk of a
// shared machine drifts, so each tier pass is compared with the fio pass run
// just before it; vs_fio is the median of those ratios, the GBps figures are
// means over all passes.
template <class Pass>
void measure_against_fio(benchmark::State& state, const FioBaseline& fio, Pass pass) {
  std::vector<double> ratios;
  double seconds = 0, cpu_seconds = 0, fio_rate = 0, fio_cpu = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto baseline = fio.measure();
    if (!baseline) {
      state.SkipWithError("fio failed");
      return;
    }
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool done = pass();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    cpu_seconds += process_cpu_seconds() - cpu_start;
    state.SetIterationTime(spent.count());
    if (!done) {
      state.SkipWithError("the SSD tier failed a pass");
      return;
    }
    seconds += spent.count();
    bytes += kPassBytes;
    fio_rate += baseline->bytes_per_second;
    fio_cpu += baseline->cpu_seconds_per_gb;
    ratios.push_back(static_cast<double>(kPassBytes) / spent.count() / baseline->bytes_per_second);
  }
  const double n = static_cast<double>(ratios.size());
  if (n == 0) return;
  const double gb = static_cast<double>(bytes) / kGB;
  state.counters["GBps"] = gb / seconds;
  state.counters["fio_GBps"] = fio_rate / n / kGB;
  state.counters["vs_fio"] = median(ratios);
  state.counters["cpu_s_per_GB"] = cpu_seconds / gb;
  state.counters["fio_cpu_s_per_GB"] = fio_cpu / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SsdWrite(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  ScratchDir dir;
  FioBaseline fio(dir.path(), "write", shape.block_bytes());
  Tier tier(shape, dir.path());
  if (!tier.ok()) {
    state.SkipWithError("SSD tier set-up failed");
    return;
  }
  measure_against_fio(state, fio, [&] { return !tier.write_pass().empty(); });
}

void BM_SsdPrefetch(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  ScratchDir dir;
  FioBaseline fio(dir.path(), "read", shape.block_bytes());
  Tier tier(shape, dir.path());
  const auto keys = tier.ok() ? tier.write_pass() : std::vector<common::BlockKey>{};
  if (keys.empty()) {
    state.SkipWithError("SSD tier set-up failed");
    return;
  }
  measure_against_fio(state, fio, [&] { return tier.prefetch_pass(keys) == keys.size(); });
}

// Arg 0: one 2 MiB segment per block; arg 1: 32 slots of 16 KiB.
BENCHMARK(BM_SsdWrite)->ArgName("layout")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SsdPrefetch)
    ->ArgName("layout")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
}  // namespace nimbra::core::backing
