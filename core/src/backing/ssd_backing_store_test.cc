/*
 * Tests SsdBackingStore against real files in a scratch directory, but with no pipeline running.
 * The start callbacks handed to new_ssd keep the queues' receivers, so a test calls the store and
 * then looks into a receiver to see what was queued. Nothing drains a queue behind the test's
 * back, which makes the depth limits exact. Keys get their index entries straight through
 * with_ring, without any data being written, and captured log text shows how many blocks or reads
 * were dropped.
 */
#include "core/src/backing/ssd_backing_store.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/backing/ssd_files_for_test.h"

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using common::testing_support::count_of;
using common::testing_support::LogCapture;
using testing_support::ScratchDir;
namespace rt = common::rt;

BlockKey key(std::uint8_t n) { return BlockKey{"ns", {n}}; }

// The segment has a null address and only a size. That is enough here, because the tests use a
// block for its size and identity and do not read its bytes.
SealedBlockRef block_of(std::uint64_t size) {
  std::vector<RawBlockRef> slots{
      std::make_shared<const RawBlock>(std::vector<Segment>{Segment{nullptr, 0, nullptr, size}})};
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, std::move(slots));
}

// Keeps the queues' receivers where a test can look at them.
struct CapturedPipelines {
  // Both receivers stay empty until new_ssd calls the matching start callback, so has_value() also
  // tells whether a pipeline was started.
  std::optional<rt::mpsc::Receiver<SsdWriteCommand>> writes;
  std::optional<rt::mpsc::Receiver<PrefetchBatch>> reads;
  std::uint32_t write_inflight = 0, prefetch_inflight = 0;

  // Both callbacks capture `this`, so this object must stay where it is and outlive their calls.
  // They ignore the store pointer and the engine and spawn nothing.
  SsdPipelines seam() {
    return SsdPipelines{
        [this](std::weak_ptr<SsdBackingStore>, rt::mpsc::Receiver<SsdWriteCommand> rx,
               std::shared_ptr<UringIoEngine>, std::uint32_t inflight) {
          writes.emplace(std::move(rx));
          write_inflight = inflight;
        },
        [this](std::weak_ptr<SsdBackingStore>, rt::mpsc::Receiver<PrefetchBatch> rx,
               std::shared_ptr<UringIoEngine>, std::uint32_t inflight) {
          reads.emplace(std::move(rx));
          prefetch_inflight = inflight;
        }};
  }
};

class SsdBackingStoreTest : public ::testing::Test {
 protected:
  // Two paths with one shard each split the 2 MiB into two files of 1 MiB. The block allocator
  // always returns null, which is enough because no prefetch pipeline runs here. After a failed
  // set-up the result is null and the failure is already recorded.
  std::shared_ptr<SsdBackingStore> make_store(std::uint32_t write_depth = 8, std::uint32_t prefetch_depth = 2) {
    SsdCacheConfig config;
    config.paths = {dir_ / "a", dir_ / "b"};
    config.shards_per_path = 1;
    config.capacity_bytes = 2 << 20;
    config.write_queue_depth = write_depth;
    config.prefetch_queue_depth = prefetch_depth;
    auto store = SsdBackingStore::new_ssd(config, [](std::uint64_t, auto) { return nullptr; }, false,
                                          pipelines_.seam());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }
  // Places and commits `k` (or leaves it pending).
  void place(SsdBackingStore& store, const BlockKey& k, bool commit = true) {
    // prepare_batch picks the shard and offset, and commit must be given the same pair. The ASSERT
    // inside the lambda leaves only the lambda, so after a failure the calling test still goes on.
    store.with_ring([&](SsdRingBuffer& ring) {
      auto placed = ring.prepare_batch({{k, block_of(4096)}});
      ASSERT_EQ(placed.size(), 1u);
      if (commit) EXPECT_TRUE(ring.commit(k, placed[0].shard, placed[0].offset, true));
    });
  }

  ScratchDir dir_;
  CapturedPipelines pipelines_;
};

TEST_F(SsdBackingStoreTest, SetUpMakesFilesAndStartsPipelines) {
  auto store = make_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->file_count(), 2u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "a" / "shard-000000.dat"), 1u << 20);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "b" / "shard-000001.dat"), 1u << 20);
  ASSERT_TRUE(pipelines_.writes && pipelines_.reads);
  // make_store does not set the inflight limits, so the defaults of SsdCacheConfig, 2 and 16, have
  // to arrive here unchanged.
  EXPECT_EQ(pipelines_.write_inflight, 2u);
  EXPECT_EQ(pipelines_.prefetch_inflight, 16u);
  store->with_ring([](SsdRingBuffer& ring) {
    ASSERT_EQ(ring.shards().size(), 2u);
    EXPECT_EQ(ring.shards()[1].capacity, 1u << 20);
  });
  // The store's end closes both queues.
  store.reset();
  // kClosed rather than kEmpty shows that no sender outlives the store. A pipeline relies on this
  // to learn that it should end.
  EXPECT_EQ(pipelines_.writes->try_recv().error(), rt::TryRecvError::kClosed);
  EXPECT_EQ(pipelines_.reads->try_recv().error(), rt::TryRecvError::kClosed);
}

TEST_F(SsdBackingStoreTest, SetUpFailuresCarryTheCommonPrefix) {
  ScratchDir dir;
  auto config_with = [&](auto change) {
    SsdCacheConfig c;
    c.paths = {dir / "x", dir / "y"};
    // 1 MiB over two files is acceptable, so each row below fails only through the one setting it
    // changes. With 1000 bytes each file would get 500, which rounds down to 0.
    c.capacity_bytes = 1 << 20;
    change(c);
    return c;
  };
  struct Case {
    SsdCacheConfig config;
    std::string cause;
  } cases[] = {
      {config_with([](SsdCacheConfig& c) { c.paths.clear(); }), "SSD cache paths cannot be empty"},
      {config_with([](SsdCacheConfig& c) { c.capacity_bytes = 1000; }),
       "SSD cache capacity is too small for the requested shard count"},
      {config_with([](SsdCacheConfig& c) { c.write_queue_depth = 0; }), "SSD write queue depth must be at least 1"},
      {config_with([](SsdCacheConfig& c) { c.prefetch_queue_depth = 0; }),
       "SSD prefetch queue depth must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    CapturedPipelines pipelines;
    // The allocator can be null because set-up is expected to fail before a block could be asked
    // for.
    auto store = SsdBackingStore::new_ssd(c.config, nullptr, false, pipelines.seam());
    ASSERT_FALSE(store.has_value()) << c.cause;
    EXPECT_EQ(store.error(), "failed to initialise SSD backing store: " + c.cause);
    EXPECT_FALSE(pipelines.writes.has_value()) << "no pipeline starts after a failure";
  }
}

TEST_F(SsdBackingStoreTest, IngestQueuesWithoutWaitingAndDropsWhenFullOrClosed) {
  auto store = make_store(/*write_depth=*/1);
  auto b1 = block_of(4096), b2 = block_of(4096);
  LogCapture log;
  // An empty batch must not use up the queue's single place. If it did, the next batch would be
  // dropped and the first command received would hold no blocks.
  store->ingest_batch({});
  store->ingest_batch({{key(1), b1}, {key(2), b2}});
  store->ingest_batch({{key(3), b1}, {key(4), b2}});  // queue full
  auto first = pipelines_.writes->try_recv();
  ASSERT_TRUE(first.has_value());
  // The depth counts batches, not blocks: with a depth of 1, both blocks of the call still arrive,
  // in one command.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].first, key(1));
  // The command refers to its blocks weakly. `b2` is still held by the test, so lock() returns
  // that same block.
  EXPECT_EQ((*first)[1].second.lock(), b2);
  EXPECT_EQ(pipelines_.writes->try_recv().error(), rt::TryRecvError::kEmpty);

  pipelines_.writes.reset();  // the writer has ended
  // A closed queue gives the same log text as a full one. Only the count, 1 block here against 2
  // above, tells the two drops apart.
  store->ingest_batch({{key(5), b1}});
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "SSD write queue full, dropping 2 blocks"), 1);
  EXPECT_EQ(count_of(text, "SSD write queue full, dropping 1 blocks"), 1);
}

TEST_F(SsdBackingStoreTest, PrefixStopsAtFirstUnreadableKey) {
  auto store = make_store();
  // Key 2 is left out and key 4 stays pending, which gives the rows below both kinds of unreadable
  // key.
  place(*store, key(1));
  place(*store, key(3));
  place(*store, key(4), /*commit=*/false);
  struct Case {
    std::vector<BlockKey> keys;
    std::size_t len;
  } cases[] = {
      {{key(1), key(2), key(3)}, 1},
      {{key(3), key(1), key(4)}, 2},  // a pending key ends the prefix
      {{key(2), key(1)}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(store->committed_prefix_len(c.keys), c.len);
  }

  // Key 2 ends the prefix after two keys, so the last key(1) is not requested although it is
  // readable. Requests keep the order of the keys given, not that of placement.
  auto [count, rx] = store->submit_prefix({key(3), key(1), key(2), key(1)});
  EXPECT_EQ(count, 2u);
  auto batch = pipelines_.reads->try_recv();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->requests.size(), 2u);
  EXPECT_EQ(batch->requests[0].key, key(3));
  EXPECT_EQ(batch->requests[1].key, key(1));
  EXPECT_EQ(batch->requests[1].entry.size, 4096u);
  EXPECT_FALSE(rx.try_recv().has_value()) << "answered by the pipeline, not yet";

  auto [none, empty_rx] = store->submit_prefix({key(2)});
  EXPECT_EQ(none, 0u);
  // No pipeline serves the queue here, so this answer must come from submit_prefix itself.
  auto empty = empty_rx.try_recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SsdBackingStoreTest, FullPrefetchQueueAnswersEmptyAtOnceButCountsTheKeys) {
  auto store = make_store(8, /*prefetch_depth=*/1);
  place(*store, key(1));
  place(*store, key(2));
  LogCapture log;
  // Takes the queue's only place. Nobody receives it, so the second call is sure to find the queue
  // full.
  auto [first, first_rx] = store->submit_prefix({key(1), key(2)});
  auto [second, second_rx] = store->submit_prefix({key(1), key(2)});
  EXPECT_EQ(first, 2u);
  // The count is the length of the prefix found, not the number of reads queued, so it is 2 even
  // though both reads were dropped.
  EXPECT_EQ(second, 2u);
  auto answer = second_rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(count_of(log.text(), "SSD prefetch queue full, dropping 2 reads"), 1);
}

}  // namespace
}  // namespace nimbra::core::backing
