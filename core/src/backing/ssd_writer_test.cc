/*
 * Exercises the writer through a store on a scratch file, and execute_write directly on an engine.
 * The fixture builds a store whose pipelines come from writer_pipelines; tests ingest blocks cut
 * from aligned memory, poll until the index shows them committed, then compare the file or the
 * index with what was ingested. Polling is needed because the writes finish on other threads.
 */
#include "core/src/backing/ssd_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/runtime/eventually_for_test.h"
#include "common/src/runtime/runtime.h"
#include "core/src/backing/ssd_files_for_test.h"

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using testing_support::aligned_buffer;
using testing_support::AlignedBuffer;
using testing_support::ScratchDir;
using testing_support::TestFd;
namespace rt = common::rt;

// The number is the key's single hash byte, which the log check below relies on: key(1) prints as
// hash [1].
BlockKey key(std::uint8_t n) { return BlockKey{"ns", {n}}; }

// A block over test memory: one slot per entry of `slots`, each slot split
// into the given segment lengths, cut back to back from `memory`.
SealedBlockRef block_over(std::byte* memory, std::vector<std::vector<std::uint64_t>> slots) {
  std::vector<RawBlockRef> raw;
  for (const auto& lens : slots) {
    std::vector<Segment> segments;
    for (std::uint64_t len : lens) {
      segments.push_back(Segment{memory, 0, nullptr, len});
      memory += len;
    }
    raw.push_back(std::make_shared<const RawBlock>(std::move(segments)));
  }
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>(slots.size(), 0), std::move(raw));
}

using common::testing_support::eventually;

class SsdWriterTest : public ::testing::Test {
 protected:
  SsdWriterTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}) {}

  std::shared_ptr<SsdBackingStore> make_store(std::uint32_t write_inflight, std::function<void()> on_exit = {}) {
    SsdCacheConfig config;
    config.paths = {dir_ / "cache.dat"};
    config.capacity_bytes = 64 * 1024;
    config.write_inflight = write_inflight;
    // Run inside the runtime because the writer task is spawned on the current one.
    return runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<SsdBackingStore>> {
      auto store = SsdBackingStore::new_ssd(config, nullptr, false, writer_pipelines(std::move(on_exit)));
      EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
      co_return store ? *store : nullptr;
    }());
  }

  std::string file_bytes(std::uint64_t offset, std::uint64_t len) {
    std::string out(len, '\0');
    // Opened without O_DIRECT, so the read may land in an ordinary unaligned string.
    TestFd fd(::open((dir_ / "cache.dat").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::pread(fd.get(), out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    return out;
  }

  // Declared before the runtime so it is destroyed after it, and the directory outlives the tasks.
  ScratchDir dir_;
  rt::Runtime runtime_;
};

// The detached writer task ends once its store is gone, and says so.
TEST_F(SsdWriterTest, TheWriterTaskEndsWithItsStore) {
  std::promise<void> exited;
  auto store = make_store(1, [&exited] { exited.set_value(); });
  ASSERT_TRUE(store);
  // Drops the strong reference held here; the wait below returns only if the writer reaches its
  // end and calls `on_exit`.
  store.reset();
  exited.get_future().wait();
}

class WriterInflight : public SsdWriterTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(WriterInflight, CommittedBlocksHoldTheirBytesOnDisk) {
  auto store = make_store(GetParam());
  ASSERT_TRUE(store);
  // Room for three blocks of 8192 bytes each: the first is 2048 + 2048 + 4096, the last 1024 +
  // 1024 + 2048 + 512 + 3584.
  AlignedBuffer memory = aligned_buffer(3 * 8192, 7);
  // K/V slots, a one-segment slot, and a three-segment slot.
  std::vector<SealedBlockRef> blocks = {
      block_over(memory.get(), {{2048, 2048}, {4096}}),
      block_over(memory.get() + 8192, {{8192}}),
      block_over(memory.get() + 16384, {{1024, 1024, 2048}, {512, 3584}}),
  };
  const std::vector<BlockKey> keys = {key(0), key(1), key(2)};
  store->ingest_batch({{keys[0], blocks[0]}, {keys[1], blocks[1]}, {keys[2], blocks[2]}});
  ASSERT_TRUE(eventually([&] { return store->committed_prefix_len(keys) == 3; }));

  for (std::size_t i = 0; i < 3; ++i) {
    auto entry = store->with_ring([&](SsdRingBuffer& ring) { return ring.get(keys[i]); });
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->size, 8192u);
    const std::string on_disk = file_bytes(entry->file_offset, entry->size);
    // Segments were cut back to back, so a single comparison over 8192 bytes also checks that they
    // were written in slot order.
    EXPECT_EQ(std::memcmp(on_disk.data(), memory.get() + 8192 * i, 8192), 0) << "block " << i;
  }
}

// With 0 the writer still has to make progress, one write at a time; 2 lets writes overlap.
INSTANTIATE_TEST_SUITE_P(ZeroActsAsOne, WriterInflight, ::testing::Values(0u, 2u));

TEST_F(SsdWriterTest, SkipsReleasedBlocksAndRemovesFailedWrites) {
  auto store = make_store(2);
  ASSERT_TRUE(store);
  AlignedBuffer memory = aligned_buffer(3 * 4096, 1);
  SealedBlockWeak gone;
  {
    // The only strong reference dies with this scope, so the writer's lock() on `gone` yields
    // nothing.
    auto released = block_over(memory.get(), {{4096}});
    gone = released;
  }
  auto misaligned = block_over(memory.get() + 4096, {{256, 256}});  // 512 in all, but 256-byte iovecs
  auto good = block_over(memory.get() + 8192, {{4096}});
  common::testing_support::LogCapture log;
  store->ingest_batch({{key(0), gone}, {key(1), misaligned}, {key(2), good}});
  // Outcomes are handled in start order: once key 2 is committed, key 1 was settled.
  ASSERT_TRUE(eventually([&] { return store->committed_prefix_len(std::vector<BlockKey>{key(2)}) == 1; }));
  store->with_ring([&](SsdRingBuffer& ring) {
    EXPECT_FALSE(ring.get(key(0)).has_value());
    EXPECT_FALSE(ring.get(key(1)).has_value());
    EXPECT_EQ(ring.index_size(), 1u) << "the failed write's entry is removed; the released block was never placed";
  });
  // Exactly one warning: the released block never became a write, so it logs no failure.
  EXPECT_EQ(common::testing_support::count_of(
                log.text(), "SSD cache write failed for BlockKey { namespace: \"ns\", hash: [1] }"),
            1);
}

TEST_F(SsdWriterTest, ExecuteWriteReportsRefusalsAsFailures) {
  ScratchDir dir;
  TestFd file = testing_support::direct_file(dir / "f", 8192);
  // new_multi borrows the descriptor, so `file` is declared first and closes after this engine
  // handle is gone.
  auto io = UringIoEngine::new_multi({file.get()});
  ASSERT_TRUE(io.has_value());
  AlignedBuffer memory = aligned_buffer(4096, 2);
  auto block = block_over(memory.get(), {{4096}});
  // One descriptor was given, so index 1 is out of range; offset 100 fails the alignment check.
  // Both are refused before reaching a ring thread.
  struct Case {
    std::uint32_t shard;
    std::uint64_t file_offset;
    bool success;
  } cases[] = {{0, 4096, true}, {1, 0, false} /* unknown file */, {0, 100, false} /* misaligned */};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // The logical offset 12288 differs from every file offset in the table, so the check below
    // shows that the outcome carries the former.
    WriteInfo task{key(9), {}, c.shard, 12288, 4096, c.file_offset, block};
    WriteOutcome outcome = runtime_.block_on(execute_write(task, *io));
    EXPECT_EQ(outcome.success, c.success) << c.shard << "@" << c.file_offset;
    EXPECT_EQ(outcome.key, key(9));
    EXPECT_EQ(outcome.shard, c.shard);
    EXPECT_EQ(outcome.offset, 12288u);
    EXPECT_EQ(outcome.bytes, 4096u);
  }
  EXPECT_EQ(block.use_count(), 1) << "every write released its block reference";
}

}  // namespace
}  // namespace nimbra::core::backing
