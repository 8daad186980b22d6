/*
 * Runs block reads through a real io_uring engine against a scratch file and a FIFO, and checks
 * the rebuilt block, the warnings and the return of pinned memory. The fixture writes a known byte
 * pattern, builds tasks over fresh regions of a small pool and opens the file for direct I/O with
 * the flags a test asks for. The pool's used count is the common measure: above zero while a read
 * or a block holds its region, zero once the last handle is gone.
 */
#include "core/src/backing/ssd_prefetch_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/runtime/eventually_for_test.h"
#include "common/src/runtime/runtime.h"
#include "core/src/backing/ssd_files_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using common::testing_support::count_of;
using common::testing_support::LogCapture;
using testing_support::ScratchDir;
using testing_support::TestFd;
namespace rt = common::rt;

constexpr std::uint64_t kFileSize = 64 * 1024;

// The total must equal the sum of the segments: the segments set how many bytes are requested,
// while the sum of totals is what the read is checked against. {512, 1024, 2560} gives 4096.
SlotMeta layout(SegmentSizes sizes) {
  SlotMeta meta;
  meta.segment_sizes = sizes;
  for (std::uint64_t s : sizes) meta.total_size += s;
  return meta;
}

using common::testing_support::eventually;

class PrefetchReadTest : public ::testing::Test {
 protected:
  PrefetchReadTest()
      : pool_(*PinnedAllocator::new_global(1 << 20, 1, {}, source_)),
        runtime_(rt::RuntimeOptions{.worker_threads = 2}) {
    // The cache file: byte i holds (i * 7 + i / 512) mod 251.
    std::vector<std::uint8_t> bytes(kFileSize);
    // Sector k of 512 bytes starts with 71 * k mod 251, which differs for all 128 sectors, so a
    // read displaced by whole sectors cannot match.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 512) % 251);
    TestFd plain(::open((dir_ / "cache").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::pwrite(plain.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    file_bytes_ = std::move(bytes);
  }

  // A task reading a block of `slots` at `file_offset`, its slots carved back
  // to back from one fresh allocation starting at `first_offset`.
  PrefetchTask task(std::vector<SlotMeta> slots, std::uint64_t file_offset, std::uint32_t shard = 0,
                    std::uint64_t first_offset = 0) {
    PrefetchTask t;
    t.request.key = BlockKey{"ns", {1}};
    std::uint64_t size = 0;
    for (const SlotMeta& s : slots) size += s.total_size;
    // The lead-in is added to the request so the last slot still fits: first_offset 100 and 8192
    // bytes of slots take 8292.
    auto allocation = pool_.allocate(first_offset + size, common::numa::NumaNode::UNKNOWN);
    EXPECT_TRUE(allocation);
    std::uint64_t offset = first_offset;
    for (const SlotMeta& s : slots) {
      t.slot_allocs.push_back(SlotAlloc{allocation, offset});
      offset += s.total_size;
    }
    // The third value points past the end of the file, so a read that used it in place of
    // file_offset would not find the expected bytes.
    t.request.entry = SsdIndexEntry{std::move(slots), shard, file_offset + 3 * kFileSize, size, file_offset};
    return t;
  }

  std::shared_ptr<UringIoEngine> engine(int flags) {
    // The fixture keeps the descriptor open until the test ends, because the engine is handed just
    // its number.
    fds_.push_back(std::make_unique<TestFd>(::open((dir_ / "cache").c_str(), flags | O_DIRECT | O_CLOEXEC)));
    auto io = UringIoEngine::new_multi({fds_.back()->get()});
    EXPECT_TRUE(io.has_value());
    return *io;
  }

  std::uint64_t used() const { return pool_.usage().used; }

  ScratchDir dir_;
  std::vector<std::uint8_t> file_bytes_;
  std::vector<std::unique_ptr<TestFd>> fds_;
  // source_ comes before pool_, which is built from it and destroyed first; runtime_ is last, so
  // it is torn down before both.
  HostMemorySource source_;
  PinnedAllocator pool_;
  rt::Runtime runtime_;
};

TEST_F(PrefetchReadTest, CompleteReadRebuildsTheSavedShape) {
  auto io = engine(O_RDWR);
  // Two, one and three segments give the three shapes checked below; the sizes add up to 8192 +
  // 8192 + 4096 = 20480 bytes.
  std::vector<SlotMeta> slots = {layout({4096, 4096}), layout({8192}), layout({512, 1024, 2560})};
  PrefetchOutcome outcome = runtime_.block_on(execute_prefetch(task(slots, 8192), io));
  ASSERT_TRUE(outcome.block);
  EXPECT_EQ(outcome.bytes, 20480u);
  EXPECT_EQ(outcome.request.key, (BlockKey{"ns", {1}}));
  EXPECT_GE(outcome.seconds, 0.0);
  const SealedBlock& block = *outcome.block;
  EXPECT_TRUE(block.slot_numa().empty());
  EXPECT_EQ(block.footprint(), 20480u);
  ASSERT_EQ(block.slots().size(), 3u);
  EXPECT_EQ(block.slots()[0]->shape(), RawBlock::Shape::kTwo);
  EXPECT_EQ(block.slots()[1]->shape(), RawBlock::Shape::kOne);
  EXPECT_EQ(block.slots()[2]->shape(), RawBlock::Shape::kMany);
  std::uint64_t at = 8192;
  for (const RawBlockRef& slot : block.slots()) {
    for (const Segment& segment : slot->segments()) {
      EXPECT_EQ(std::memcmp(segment.ptr, file_bytes_.data() + at, segment.len), 0) << "file offset " << at;
      at += segment.len;
    }
  }
  EXPECT_GT(used(), 0u);
  // This lets go of the block, so the reference above must not be used from here on.
  outcome = PrefetchOutcome{};
  EXPECT_EQ(used(), 0u) << "the rebuilt block held the only references";
}

TEST_F(PrefetchReadTest, FailedReadsYieldNoBlockAndReleaseTheirMemory) {
  // The short case starts 512 bytes before the end of the file and asks for 8192. The error case
  // reads through a write-only descriptor. Shard 3 does not exist in an engine with one file, and
  // offset 100 breaks the alignment direct I/O needs; those two are refused at submission.
  struct Case {
    const char* name;
    int flags;
    std::uint64_t file_offset;
    std::uint32_t shard;
    std::uint64_t first_offset;
    std::string warn;
  } cases[] = {
      {"short", O_RDWR, kFileSize - 512, 0, 0, "SSD prefetch: short read 512 of 8192 bytes"},
      {"error", O_WRONLY, 0, 0, 0, "SSD prefetch: read error: Bad file descriptor (os error 9)"},
      {"unknown file", O_RDWR, 0, 3, 0, "SSD prefetch: failed to submit read: invalid SSD shard id 3"},
      {"misaligned", O_RDWR, 0, 0, 100, "SSD prefetch: failed to submit read: O_DIRECT buffer address 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = engine(c.flags);
    LogCapture log;
    PrefetchOutcome outcome =
        runtime_.block_on(execute_prefetch(task({layout({4096, 4096})}, c.file_offset, c.shard, c.first_offset), io));
    EXPECT_FALSE(outcome.block) << c.name;
    EXPECT_EQ(outcome.bytes, 8192u) << c.name;
    EXPECT_EQ(used(), 0u) << c.name << ": the regions went back to the pool";
    EXPECT_EQ(count_of(log.text(), c.warn), 1) << c.name;
  }
}

// A read the kernel has not finished keeps its pinned memory, even after the
// task that started it was aborted; the memory returns once the read ends.
TEST_F(PrefetchReadTest, AbortedWaiterDoesNotReleaseMemoryUnderARunningRead) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TestFd pipe(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // a writer exists: reads wait for data
  ASSERT_GE(pipe.get(), 0);
  auto io = UringIoEngine::new_multi({pipe.get()});
  ASSERT_TRUE(io.has_value());

  std::atomic<bool> started{false};
  auto waiter = runtime_.spawn([&started, t = task({layout({4096})}, 0), io = *io]() mutable -> asio::awaitable<void> {
    started = true;
    auto read = execute_prefetch(std::move(t), io);
    (void)co_await std::move(read);
  });
  // The abort reaches the task only once it is suspended, i.e. after the
  // read was handed to the engine.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  waiter.abort();
  auto joined = waiter.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // The task and its region now live in the state held by the engine's callback, not in the
  // cancelled coroutine.
  EXPECT_GT(used(), 0u) << "the read into the region is still running";

  std::vector<char> data(4096, 'x');
  // Exactly the 4096 bytes of the entry: the read completes, the block is rebuilt, and it is
  // dropped because the receiver is gone.
  ASSERT_EQ(::write(pipe.get(), data.data(), data.size()), 4096);
  EXPECT_TRUE(eventually([&] { return used() == 0; })) << "released once the read has ended";
}

}  // namespace
}  // namespace nimbra::core::backing
