// GpuWorkerPool on the emulated platform: start-up and its failures, loads
// and saves through both backends, queue order, closed queues, completion
// through the load-state record, and CUDA faults injected mid-task (the
// failure is reported only once the stream has drained).
#include "core/src/gpu_worker/gpu_worker_pool.h"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/numa/fake_host_for_test.h"
#include "common/src/runtime/runtime.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/sync_state/load_state_record_for_test.h"
#include "core/src/transfer/gpu_buffers_for_test.h"

namespace nimbra::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using common::numa::NumaNode;
using testing_support::PinnedHostBuffer;

constexpr std::uint64_t kBlock = 4096;

// Counts worker threads that have ended, so a test never leaves one running.
class ExitCounter {
 public:
  // Runs on the ending worker thread, through the environment's on_thread_exit callback.
  void arrive() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // The count is never reset, so `n` is the total number of exits expected since the counter was
  // made, not the number since the last wait.
  void wait_for(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Device memory of one registered layer.
struct GpuLayer {
  // One segment and a stride of 0 make block b a single range at b * bytes_per_block. `memory` is
  // declared before `registration` because the registration is built from its address.
  GpuLayer(std::uint64_t num_blocks, std::uint64_t bytes_per_block)
      : memory(num_blocks * bytes_per_block) {
    auto r = KVCacheRegistration::create(memory.get(), num_blocks * bytes_per_block, num_blocks,
                                         bytes_per_block, 0, 1);
    EXPECT_TRUE(r) << r.error();
    registration = *r;
  }
  std::vector<std::byte> block_bytes(std::uint64_t block) const {
    return testing_support::read_device(memory.get() + block * registration.bytes_per_block,
                                        registration.bytes_per_block);
  }
  emu::testing::DeviceBuffer memory;
  KVCacheRegistration registration;
};

// `host_block` picks the slice of the pinned buffer and `gpu_block` the destination, so the two
// may differ. `bytes` has to match the layer's block size. The block receives only addresses, so
// `host` must stay alive until the load has been reported.
LoadBlock load_block(const PinnedHostBuffer& host, std::uint64_t host_block, std::uint64_t gpu_block,
                     std::uint64_t bytes = kBlock) {
  std::vector<Segment> segments = {Segment{host.data() + host_block * bytes,
                                           host.device_addr(host_block * bytes), nullptr, bytes}};
  return LoadBlock{std::make_shared<const RawBlock>(std::move(segments)), gpu_block};
}

SaveBlock save_block(const PinnedHostBuffer& host, std::uint64_t host_block, std::uint64_t gpu_block,
                     std::uint64_t bytes = kBlock) {
  // The V addresses stay 0 because the layers in these tests have one segment.
  return SaveBlock{host.host_addr(host_block * bytes), host.device_addr(host_block * bytes),
                   gpu_block, 0, 0};
}

std::vector<std::byte> host_bytes(const PinnedHostBuffer& host, std::uint64_t block,
                                  std::uint64_t bytes = kBlock) {
  return {host.data() + block * bytes, host.data() + (block + 1) * bytes};
}

void fill(const PinnedHostBuffer& host, unsigned seed) {
  const auto bytes = testing_support::pattern(host.size(), seed);
  std::memcpy(host.data(), bytes.data(), bytes.size());
}

// Holds one pool at a time and the bookkeeping that lets a test wait for detached threads it
// cannot join. The environment points at the fixture's metrics, so the threads have to end before
// the fixture does.
class GpuWorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto attached = emu::EmuControl::attach();
    ASSERT_TRUE(attached) << "not running on the emulated platform";
    control_.emplace(*attached);
    gpu_.emplace(0);
    env_ = GpuWorkerEnv::process();
    env_.metrics = &metrics_.core();
    // The callback shares ownership of the counter. A waiter can wake while the worker is still
    // leaving arrive(), so the mutex must not depend on the fixture's lifetime.
    env_.on_thread_exit = [exits = exits_] { exits->arrive(); };
  }
  void TearDown() override {
    // The threads end before the faults and tracing are reset. This also runs after a failed
    // assertion, so a test that returns early leaves neither behind.
    stop();
    // Empty when SetUp could not attach to the emulator.
    if (control_) {
      control_->clear_faults();
      control_->set_trace(false);
    }
  }

  std::expected<GpuWorkerPool, EngineError> spawn(TransferMode mode,
                                                  NumaNode numa = NumaNode::UNKNOWN,
                                                  std::int32_t device = 0) {
    // Counted before the call because a spawn that fails has usually started both threads too, and
    // a thread whose initialisation failed still reports its exit.
    started_ += 2;  // both threads start unless the OS refuses one
    return GpuWorkerPool::spawn(device, numa, mode, env_);
  }
  void start(TransferMode mode, NumaNode numa = NumaNode::UNKNOWN) {
    auto pool = spawn(mode, numa);
    ASSERT_TRUE(pool) << pool.error().display_text();
    pool_.emplace(std::move(*pool));
  }
  // Drops the pool and waits until every thread started so far has ended.
  void stop() {
    // The pool goes first: the threads end only when their queues lose the sender, so waiting
    // before the reset would block for ever.
    pool_.reset();
    exits_->wait_for(started_);
  }

  // Submits one load and blocks until its reply. A refused submission comes back as it is, and a
  // completion dropped without a signal gets a text of its own, so a test can tell the two apart.
  GpuTaskResult load(std::vector<LayerLoadData> layers) {
    auto channel = common::rt::oneshot::channel<GpuTaskResult>();
    GpuTaskResult submitted = pool_->submit_load(
        LoadTask{std::move(layers), LoadCompletion::channel(std::move(channel.first))});
    if (!submitted) return submitted;
    std::optional<GpuTaskResult> result = channel.second.recv_blocking();
    if (!result) return std::unexpected(EngineError::storage("completion dropped unsignalled"));
    return std::move(*result);
  }
  GpuTaskResult save(std::vector<SaveLayerData> layers) {
    // Created by the first save, since only batch_save is a coroutine that needs a runtime to
    // drive it. block_on keeps the pool in use until the result is there.
    if (!runtime_) runtime_.emplace(common::rt::RuntimeOptions{.worker_threads = 1});
    return runtime_->block_on(pool_->batch_save(std::move(layers)));
  }

  std::optional<emu::EmuControl> control_;
  std::optional<emu::testing::CurrentGpu> gpu_;
  testing_support::TestMetrics metrics_;
  std::shared_ptr<ExitCounter> exits_ = std::make_shared<ExitCounter>();
  // Running total of threads started, compared with the counter's equally cumulative exits.
  int started_ = 0;
  GpuWorkerEnv env_;
  std::optional<common::rt::Runtime> runtime_;
  std::optional<GpuWorkerPool> pool_;
};

// A type of the test's own lets gtest find the PrintTo below by argument-dependent lookup, so a
// failing parameter is shown by its mode text.
struct Mode {
  TransferMode value;
};
void PrintTo(Mode mode, std::ostream* os) { *os << debug_text(mode.value); }

class GpuWorkerPoolModeTest : public GpuWorkerPoolTest,
                              public ::testing::WithParamInterface<Mode> {};

TEST_P(GpuWorkerPoolModeTest, LoadsAndSavesBlocksThroughItsTwoThreads) {
  start(GetParam().value);
  EXPECT_EQ(pool_->device(), 0);
  GpuLayer layer(4, kBlock);
  PinnedHostBuffer source(3 * kBlock);
  fill(source, 5);
  const std::int64_t bytes_before = metrics_.sum("nimbra_load_bytes");

  // Host blocks 0, 1 and 2 go to GPU blocks 3, 0 and 2. The order is mixed so that a plan which
  // ignored the block ids would put bytes in the wrong place.
  ASSERT_TRUE(load({{"layer0",
                     {load_block(source, 0, 3), load_block(source, 1, 0), load_block(source, 2, 2)},
                     layer.registration}}));
  EXPECT_EQ(layer.block_bytes(3), host_bytes(source, 0));
  EXPECT_EQ(layer.block_bytes(0), host_bytes(source, 1));
  EXPECT_EQ(layer.block_bytes(2), host_bytes(source, 2));
  // Read straight after the reply, so the worker has to count the bytes before it signals. Three
  // blocks add 12288.
  EXPECT_EQ(metrics_.sum("nimbra_load_bytes"), bytes_before + 3 * static_cast<std::int64_t>(kBlock));

  // Saving with the same mapping undoes the permutation, so the fresh buffer must equal the source
  // as a whole.
  PinnedHostBuffer target(3 * kBlock);
  ASSERT_TRUE(save({{"layer0",
                     {save_block(target, 0, 3), save_block(target, 1, 0), save_block(target, 2, 2)},
                     layer.registration}}));
  EXPECT_EQ(std::memcmp(target.data(), source.data(), 3 * kBlock), 0);
  EXPECT_EQ(metrics_.sum("nimbra_load_failures"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpuWorkerPoolModeTest,
                         ::testing::Values(Mode{TransferMode::kDirect}, Mode{TransferMode::kKernel}),
                         [](const auto& info) { return std::string(debug_text(info.param.value)); });

TEST_F(GpuWorkerPoolTest, LoadTasksRunInQueueOrder) {
  start(TransferMode::kDirect);
  constexpr int kTasks = 16;
  // One GPU block is the target of all the tasks, so its final content belongs to whichever copy
  // ran last.
  GpuLayer layer(1, kBlock);
  PinnedHostBuffer source(kTasks * kBlock);
  fill(source, 7);
  control_->set_trace(true);
  std::vector<common::rt::oneshot::Receiver<GpuTaskResult>> replies;
  // All tasks are submitted before any reply is read, which lets a backlog build up in the queue.
  for (int i = 0; i < kTasks; ++i) {
    auto channel = common::rt::oneshot::channel<GpuTaskResult>();
    std::vector<LayerLoadData> layers = {
        {"layer0", {load_block(source, static_cast<std::uint64_t>(i), 0)}, layer.registration}};
    ASSERT_TRUE(pool_->submit_load(
        LoadTask{std::move(layers), LoadCompletion::channel(std::move(channel.first))}));
    replies.push_back(std::move(channel.second));
  }
  for (auto& reply : replies) {
    auto result = reply.recv_blocking();
    // The outer check is for a reply having arrived at all, the inner one for the load having
    // succeeded.
    ASSERT_TRUE(result && *result);
  }
  std::vector<std::string> sources;
  for (const std::string& line : control_->take_trace()) {
    if (!line.starts_with("cuMemcpyHtoDAsync_v2")) continue;
    const auto at = line.find("src=");
    // Takes the text between "src=" and the next space. If the field ends the line, find() returns
    // npos and substr stops at the end of the string.
    sources.push_back(line.substr(at + 4, line.find(' ', at) - at - 4));
  }
  ASSERT_EQ(sources.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    // The i-th copy must read from host block i, so equal addresses in sequence prove queue order,
    // which the final bytes alone could not.
    EXPECT_EQ(sources[static_cast<std::size_t>(i)],
              fmt::format("0x{:x}", source.host_addr(static_cast<std::uint64_t>(i) * kBlock)));
  }
  EXPECT_EQ(layer.block_bytes(0), host_bytes(source, kTasks - 1));
}

TEST_F(GpuWorkerPoolTest, ClosedQueuesFailWithTheirTexts) {
  // Moving each receiver into a scope of its own destroys it there, which closes the queue while
  // the sender stays usable.
  auto load_channel = common::rt::mpsc::unbounded_channel<LoadTask>();
  auto save_channel = common::rt::mpsc::unbounded_channel<SaveTask>();
  { auto gone = std::move(load_channel.second); }
  { auto gone = std::move(save_channel.second); }
  // The senders are copied, so the load sender can serve again in the second pool below. No thread
  // starts, so device 3 matters only for the error texts and stop() has nothing to wait for.
  pool_.emplace(GpuWorkerPool::with_queues(load_channel.first, save_channel.first, 3));

  auto completion = common::rt::oneshot::channel<GpuTaskResult>();
  const GpuTaskResult submitted =
      pool_->submit_load(LoadTask{{}, LoadCompletion::channel(std::move(completion.first))});
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().display_text(), "storage error: Load worker channel closed for device 3");
  EXPECT_FALSE(completion.second.recv_blocking()) << "the dropped task is not signalled";

  // An empty save is enough, because the send is refused before any layer is looked at.
  const GpuTaskResult saved = save({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display_text(), "storage error: Save worker channel closed for device 3");

  // A worker that takes the task and drops it without replying.
  auto replying = common::rt::mpsc::unbounded_channel<SaveTask>();
  // The queue is moved into the thread. When the lambda returns, the task and its reply sender are
  // destroyed, and the waiting save sees a closed channel instead of a result.
  std::thread worker([queue = std::move(replying.second)]() mutable {
    auto task = queue.recv_blocking();
  });
  pool_.emplace(GpuWorkerPool::with_queues(load_channel.first, replying.first, 3));
  const GpuTaskResult unanswered = save({});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread would terminate the process.
  worker.join();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().display_text(),
            "storage error: Save worker reply channel closed for device 3");
}

TEST_F(GpuWorkerPoolTest, InjectedFaultsAreReportedAfterTheStreamDrained) {
  // Three blocks of 4 MiB into GPU blocks 0, 2 and 4: three separate ranges.
  constexpr std::uint64_t kBig = 4 << 20;
  struct Case {
    TransferMode mode;
    bool is_load;
    const char* fault;
    const char* error;  // prefix of the display text
    int landed;         // blocks fully copied when the failure is reported
  };
  // The number at the end of a fault is the call that fails: the second host-to-device copy leaves
  // one block landed, the third device-to-host copy leaves two. Event faults come after all the
  // copies were queued, so all three blocks land even though the task fails.
  const Case cases[] = {
      {TransferMode::kDirect, true, "cuMemcpyHtoDAsync_v2:CUDA_ERROR_LAUNCH_FAILED:2",
       "storage error: cuMemcpyHtoDAsync failed: CUDA_ERROR_LAUNCH_FAILED", 1},
      {TransferMode::kDirect, true, "cuEventRecord:CUDA_ERROR_LAUNCH_FAILED:1",
       "storage error: Failed to record event: DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 3},
      {TransferMode::kDirect, true, "cuEventSynchronize:CUDA_ERROR_LAUNCH_FAILED:1",
       "storage error: Failed to synchronize: DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 3},
      {TransferMode::kKernel, true, "cuLaunchKernel:CUDA_ERROR_LAUNCH_FAILED:1",
       "storage error: kernel launch failed: DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 0},
      {TransferMode::kKernel, true, "cuEventSynchronize:CUDA_ERROR_LAUNCH_FAILED:1",
       "storage error: Failed to synchronize: DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 3},
      {TransferMode::kDirect, false, "cuMemcpyDtoHAsync_v2:CUDA_ERROR_LAUNCH_FAILED:3",
       "storage error: cuMemcpyDtoHAsync failed: CUDA_ERROR_LAUNCH_FAILED", 2},
      {TransferMode::kKernel, false, "cuEventCreate:CUDA_ERROR_OUT_OF_MEMORY:1",
       "storage error: Failed to record event: DriverError(CUDA_ERROR_OUT_OF_MEMORY, ", 3},
      {TransferMode::kDirect, false, "cuEventSynchronize:CUDA_ERROR_LAUNCH_FAILED:1",
       "storage error: Failed to synchronize: DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 3},
  };
  // The GPU blocks used leave a gap between them, so their copies cannot be merged into one range.
  GpuLayer layer(5, kBig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    start(c.mode);
    PinnedHostBuffer host(3 * kBig);
    fill(host, 11);
    std::vector<std::byte> gpu_before(5 * kBig);
    if (!c.is_load) {
      // The GPU gets a different seed from the host buffer, so a saved block matches only if its
      // bytes were really copied. For loads the vector stays zeroed and is not compared.
      gpu_before = testing_support::pattern(5 * kBig, 13);
      testing_support::write_device(layer.memory.get(), gpu_before);
    }
    const std::int64_t failures_before = metrics_.sum("nimbra_load_failures");
    const auto syncs_before = control_->call_count("cuStreamSynchronize");
    // Armed once the pool is up and the buffers are filled, so that CUDA calls made by the set-up
    // do not use up the fault's call number.
    ASSERT_TRUE(control_->arm_faults(c.fault));

    GpuTaskResult result =
        c.is_load ? load({{"big",
                           {load_block(host, 0, 0, kBig), load_block(host, 1, 2, kBig),
                            load_block(host, 2, 4, kBig)},
                           layer.registration}})
                  : save({{"big",
                           {save_block(host, 0, 0, kBig), save_block(host, 1, 2, kBig),
                            save_block(host, 2, 4, kBig)},
                           layer.registration}});
    // Read before anything else touches the stream or the buffers.
    std::vector<std::vector<std::byte>> gpu_blocks;
    for (std::uint64_t b : {0, 2, 4}) gpu_blocks.push_back(layer.block_bytes(b));
    control_->clear_faults();

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display_text(), StartsWith(c.error));
    // Exactly one more call is expected, the one that drains the stream after the failure.
    EXPECT_EQ(control_->call_count("cuStreamSynchronize"), syncs_before + 1)
        << "the worker synchronises its stream before it reports";
    // Only blocks whose copy was queued before the fault are compared; nothing is claimed about
    // the rest.
    for (int i = 0; i < c.landed; ++i) {
      const auto u = static_cast<std::uint64_t>(i);
      if (c.is_load) {
        EXPECT_TRUE(gpu_blocks[u] == host_bytes(host, u, kBig)) << "block " << i;
      } else {
        // Host block u was saved from GPU block 2 * u, so block 2 is compared with the bytes at 4
        // * 4 MiB = 16 MiB.
        const auto* expected = gpu_before.data() + 2 * u * kBig;
        EXPECT_EQ(std::memcmp(host.data() + u * kBig, expected, kBig), 0) << "block " << i;
      }
    }
    // A failed save leaves the load failure counter alone.
    EXPECT_EQ(metrics_.sum("nimbra_load_failures"), failures_before + (c.is_load ? 1 : 0));
    // Ends both threads while `host` is still in scope.
    stop();
  }
}

TEST_F(GpuWorkerPoolTest, StartFailuresAreCudaInitErrors) {
  // Loaded from a library name that does not exist, so creating a program fails. It is static
  // because worker threads reach it through a plain pointer in their environment.
  static const cuda::NvrtcApi no_nvrtc =
      cuda::NvrtcApi::load(std::vector<std::string_view>{"libnimbra-no-such-nvrtc.so.1"});
  struct Case {
    const char* what;
    std::int32_t device;
    TransferMode mode;
    const char* fault;  // empty: none
    bool without_nvrtc;
    const char* error;  // prefix of the display text
  };
  // A fault ending in "1+" keeps failing from the first call on, so both threads are refused
  // whichever gets there first.
  const Case cases[] = {
      {"device the host does not have", 7, TransferMode::kDirect, "", false,
       "failed to initialize CUDA: Failed to create CUDA context: "
       "DriverError(CUDA_ERROR_INVALID_DEVICE, "},
      {"context refused", 0, TransferMode::kDirect,
       "cuDevicePrimaryCtxRetain:CUDA_ERROR_DEVICE_UNAVAILABLE:1+", false,
       "failed to initialize CUDA: Failed to create CUDA context: "
       "DriverError(CUDA_ERROR_DEVICE_UNAVAILABLE, "},
      {"stream refused", 0, TransferMode::kKernel, "cuStreamCreate:CUDA_ERROR_OUT_OF_MEMORY:1+",
       false,
       "failed to initialize CUDA: Failed to create CUDA stream: "
       "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"kernel mode without NVRTC", 0, TransferMode::kKernel, "", true,
       "failed to initialize CUDA: kernel backend init failed: nvrtc compile failed: "
       "CreateProgram { status: NVRTC_ERROR_INTERNAL_ERROR }"},
  };
  const GpuWorkerEnv plain = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restored for each row, so the NVRTC override does not leak into a later one.
    env_ = plain;
    if (c.without_nvrtc) env_.nvrtc = &no_nvrtc;
    if (*c.fault != '\0') ASSERT_TRUE(control_->arm_faults(c.fault));
    auto pool = spawn(c.mode, NumaNode::UNKNOWN, c.device);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), EngineError::Kind::kCudaInit);
    EXPECT_THAT(pool.error().display_text(), StartsWith(c.error));
    // spawn() returns as soon as the load thread reports its error, while the save thread may
    // still be initialising. Waiting before the faults are cleared keeps them armed until both
    // threads have ended.
    exits_->wait_for(started_);  // the save thread ends on its own
    control_->clear_faults();
  }
}

TEST_F(GpuWorkerPoolTest, PinningFailureIsOnlyAWarning) {
  common::numa::testing::FakeHost without_nodes;
  common::numa::testing::FakeHost with_node;
  with_node.add_node_root();
  // The node lists the CPU this test is running on, which the process is evidently allowed to use,
  // so pinning can succeed.
  with_node.add_node("node0", std::to_string(sched_getcpu()));
  struct Case {
    const char* what;
    NumaNode numa;
    const common::numa::testing::FakeHost& host;
    int warnings_per_thread;
  };
  const Case cases[] = {
      {"unknown node: not pinned, nothing logged", NumaNode::UNKNOWN, without_nodes, 0},
      {"node the host does not describe", NumaNode(0), without_nodes, 1},
      {"node with CPUs", NumaNode(0), with_node, 0},
  };
  GpuLayer layer(1, kBlock);
  PinnedHostBuffer source(kBlock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before start(), because spawn() takes a copy of the environment.
    env_.sys_root = c.host.root();
    common::testing_support::LogCapture log;
    start(TransferMode::kDirect, c.numa);
    // The load shows that a thread which could not be pinned still does its work.
    ASSERT_TRUE(load({{"layer0", {load_block(source, 0, 0)}, layer.registration}}));
    // Pinning comes before the readiness report, and spawn() has waited for both reports, so the
    // warnings are already in the log.
    const std::string text = log.text();
    EXPECT_EQ(common::testing_support::count_of(text, "Failed to pin load worker to NUMA0: Failed to get NUMA topology"),
              c.warnings_per_thread);
    EXPECT_EQ(common::testing_support::count_of(text, "Failed to pin save worker to NUMA0: Failed to get NUMA topology"),
              c.warnings_per_thread);
    // The total over both threads also rules out pinning warnings with a different reason.
    EXPECT_EQ(common::testing_support::count_of(text, "Failed to pin"), 2 * c.warnings_per_thread);
    stop();
  }
}

TEST_F(GpuWorkerPoolTest, LoadStateRecordReceivesTheOutcome) {
  start(TransferMode::kDirect);
  GpuLayer layer(2, kBlock);
  PinnedHostBuffer source(kBlock);
  const testing_support::LoadStateRecord done_record;
  const testing_support::LoadStateRecord failed_record;
  // A name for which no record is created, so attaching to it has to fail.
  const std::string missing = testing_support::LoadStateRecord::fresh_name();
  common::testing_support::LogCapture log;
  const std::int64_t failures_before = metrics_.sum("nimbra_load_failures");
  const auto copies_before = control_->call_count("cuMemcpyHtoDAsync_v2");

  auto submit = [&](std::string record, std::uint64_t gpu_block) {
    std::vector<LayerLoadData> layers = {
        {"layer0", {load_block(source, 0, gpu_block)}, layer.registration}};
    ASSERT_TRUE(pool_->submit_load(
        LoadTask{std::move(layers), LoadCompletion::shared_memory(std::move(record))}));
  };
  submit(done_record.name(), 1);
  // Block 9 starts at 9 * 4096 = 36864, while the two-block layer ends at 8192.
  submit(failed_record.name(), 9);  // past the registered memory
  // The copy itself succeeds; only reporting it fails. It therefore counts among the copies but
  // not among the failed loads.
  submit(missing, 0);
  // Tasks run in order: once this one is done, so are the three above.
  ASSERT_TRUE(load({}));

  EXPECT_EQ(done_record.state(), 1);
  EXPECT_EQ(failed_record.state(), -1);
  EXPECT_EQ(metrics_.sum("nimbra_load_failures"), failures_before + 1);
  // The first and third tasks queue one copy each, and the empty load used as a barrier queues
  // none.
  EXPECT_EQ(control_->call_count("cuMemcpyHtoDAsync_v2"), copies_before + 2)
      << "the failed task queued nothing";
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Load task failed: device=0 error=Storage(\"Block 9 segment 0 "
                              "exceeds registered memory (offset 36864, size 4096, limit 8192)\")"));
  // The 2 is the operating system's error number ENOENT, no such file.
  EXPECT_THAT(text, HasSubstr(fmt::format("Failed to attach to LoadState shm={}: "
                                          "OpenShmem(OpenFailed(2))",
                                          missing)));
}

}  // namespace
}  // namespace nimbra::core
