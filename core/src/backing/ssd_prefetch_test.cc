/*
 * Runs the SSD prefetch pipeline against a real cache file and checks what comes back: bytes, slot
 * shapes, memory placement, counters and log lines. The fixture builds blocks from one memory
 * pool, writes them through the store and drops the memory copies, so a later prefetch has to read
 * the file into a second pool. Allocation requests from the prefetch side pass through a recording
 * callback and a gate, which lets a test freeze the dispatcher at a known point and change the
 * ring, the queue or the store meanwhile. The fixture opens the gate and drops the store before it
 * joins the pipeline.
 */
#include "core/src/backing/ssd_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/runtime/eventually_for_test.h"
#include "common/src/runtime/runtime.h"
#include "core/src/backing/ssd_files_for_test.h"
#include "core/src/backing/ssd_pipelines.h"
#include "core/src/backing/ssd_writer.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using common::numa::NumaNode;
using common::testing_support::count_of;
using common::testing_support::LogCapture;
using testing_support::ScratchDir;
namespace rt = common::rt;

using Layout = std::vector<std::vector<std::uint64_t>>;  // per slot, its segment lengths

// The number is the key's single hash byte. Tests that look up saved[k.hash[0]] depend on it
// matching the block's position in their saved list.
BlockKey key(std::uint8_t n) { return BlockKey{"ns", {n}}; }

using common::testing_support::eventually;

// A saved block: its bytes (slots in order, segments in order) and shape.
struct Saved {
  // The bytes and layout are separate copies, so they remain to compare with after
  // write_and_evict() has reset the block reference.
  BlockKey key;
  SealedBlockRef block;
  std::vector<std::byte> bytes;
  Layout layout;
};

// Joins the segments in slot order, so two blocks with equal bytes may still be cut differently.
// Tests that care about the shape compare layout_of() as well.
std::vector<std::byte> bytes_of(const SealedBlock& block) {
  std::vector<std::byte> out;
  for (const RawBlockRef& slot : block.slots()) {
    for (const Segment& s : slot->segments()) out.insert(out.end(), s.ptr, s.ptr + s.len);
  }
  return out;
}

Layout layout_of(const SealedBlock& block) {
  Layout out;
  for (const RawBlockRef& slot : block.slots()) {
    auto& lens = out.emplace_back();
    for (const Segment& s : slot->segments()) lens.push_back(s.len);
  }
  return out;
}

// Lets a test hold the dispatcher inside its allocation call.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the arrival before waiting, so wait_arrivals() can see a caller that is still held
  // here. With the gate open it counts and goes straight through.
  void pass() {
    std::unique_lock lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits for a running total: arrivals_ is not reset by close() or open(), so n includes calls
  // made before the gate was closed. Gives up with false after 60 seconds rather than hanging the
  // test.
  bool wait_arrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrivals_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so tests that do not use the gate are not held up.
  bool open_ = true;
  int arrivals_ = 0;
};

struct StoreOptions {
  // Zero is accepted and must behave as one; PrefetchInflight runs with both 0 and 4.
  std::uint32_t prefetch_inflight = 4;
  // Batches that can wait in the queue, not counting the one the dispatcher has already taken out.
  std::uint32_t prefetch_queue_depth = 2;
  std::uint64_t capacity = 16 << 20;
  bool numa_aware = false;
  // Nodes to try, in this order, for slots saved without a node. The first one that yields memory
  // is kept for later batches.
  std::vector<NumaNode> local_candidates;
};

class SsdPrefetchTest : public ::testing::Test {
 protected:
  SsdPrefetchTest()
      : save_pool_(*PinnedAllocator::new_global(32 << 20, 1, {}, source_)),
        runtime_(rt::RuntimeOptions{.worker_threads = 3}) {}

  // Ends the pipeline while the pools, gate and metrics it uses still exist; they are destroyed
  // only after this body returns.
  ~SsdPrefetchTest() override { stop(); }

  // A failed ASSERT here returns from start() alone, not from the test that called it.
  void start(StoreOptions o) {
    if (o.numa_aware) {
      const std::uint32_t nodes[] = {0, 1};
      read_pool_.emplace(
          *PinnedAllocator::new_numa(64 << 20, nodes, 1, {}, source_, PinnedAllocator::inline_node_runner()));
    } else {
      read_pool_.emplace(*PinnedAllocator::new_global(32 << 20, 1, {}, source_));
    }
    SsdCacheConfig config;
    config.paths = {dir_ / "cache.dat"};
    config.capacity_bytes = o.capacity;
    config.prefetch_queue_depth = o.prefetch_queue_depth;
    config.prefetch_inflight = o.prefetch_inflight;
    SsdPipelines pipelines = writer_pipelines();
    PrefetchPipelineOptions options{&metrics_.core(), o.local_candidates};
    // Replaces the default prefetch hook to keep the join handle, which stop() needs to wait for
    // the loop and to check that it ended normally.
    pipelines.start_prefetch = [this, options](std::weak_ptr<SsdBackingStore> store,
                                               rt::mpsc::Receiver<PrefetchBatch> rx,
                                               std::shared_ptr<UringIoEngine> io, std::uint32_t inflight) {
      pipeline_ = rt::spawn(ssd_prefetch_loop(std::move(store), std::move(rx), std::move(io), inflight, options));
    };
    // Records the request before entering the gate, so calls() already lists a request that is
    // being held. The lock is released first; otherwise calls() would block for as long as the
    // gate is closed.
    AllocateFn allocate = [this](std::uint64_t bytes, std::optional<NumaNode> node) -> PinnedAllocationRef {
      {
        std::lock_guard lock(calls_mu_);
        calls_.emplace_back(bytes, node);
      }
      gate_.pass();
      // A null result is how the tests simulate a node without memory. Refused requests have been
      // recorded by now, so they appear in calls() too.
      if (bytes == 0 || (node && refused_nodes_.contains(*node))) return nullptr;
      return read_pool_->allocate(bytes, node.value_or(NumaNode::UNKNOWN));
    };
    store_ = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<SsdBackingStore>> {
      auto store = SsdBackingStore::new_ssd(config, allocate, o.numa_aware, pipelines);
      EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
      co_return store ? *store : nullptr;
    }());
    ASSERT_TRUE(store_);
  }

  // Drops the store and waits for the pipeline to end.
  void stop() {
    // The order matters: a dispatcher held in the gate could not finish, and the join below would
    // wait forever. The store must go next, because its end is what makes the loop stop.
    gate_.open();
    store_.reset();
    // Empty when a test used the default pipelines or has already joined the handle itself.
    if (pipeline_) {
      auto ended = pipeline_.join_blocking();
      EXPECT_TRUE(ended.has_value()) << "the pipeline ends once the store is gone";
      pipeline_ = {};
    }
  }

  // Builds a block from one allocation that its segments share, so the pool's usage drops only
  // when the last of them is released. The numa list gives one node per slot, -1 meaning none;
  // left empty, no slot has a node.
  Saved save(std::uint8_t n, Layout layout, std::vector<std::int32_t> numa = {}) {
    std::uint64_t total = 0;
    for (const auto& slot : layout) {
      for (std::uint64_t len : slot) total += len;
    }
    auto allocation = save_pool_.allocate(total, NumaNode::UNKNOWN);
    EXPECT_TRUE(allocation);
    // The i / 4096 term tells pages apart: i * 13 alone repeats every 256 bytes, so bytes 0 and
    // 4096 would be equal. With it they differ by one. The n * 29 term tells blocks apart, so a
    // read from the wrong place shows up as a mismatch.
    for (std::uint64_t i = 0; i < total; ++i) allocation->ptr()[i] = static_cast<std::byte>((i * 13 + n * 29 + i / 4096) & 0xff);
    std::vector<RawBlockRef> slots;
    std::uint64_t at = 0;
    for (const auto& lens : layout) {
      std::vector<Segment> segments;
      for (std::uint64_t len : lens) {
        segments.push_back(Segment::cut(allocation, allocation->ptr() + at, len));
        at += len;
      }
      slots.push_back(std::make_shared<const RawBlock>(std::move(segments)));
    }
    auto block = std::make_shared<const SealedBlock>(std::move(numa), std::move(slots));
    return Saved{key(n), block, bytes_of(*block), std::move(layout)};
  }

  // Writes `blocks` through the write pipeline, waits for their commits and
  // drops the memory copies (the cache evicted them).
  void write_and_evict(std::vector<Saved>& blocks) {
    // The blocks must fit in the ring together. Otherwise a later one overwrites an earlier one
    // and the wait for the full prefix below runs out.
    SsdWriteCommand batch;
    std::vector<BlockKey> keys;
    for (const Saved& s : blocks) {
      batch.emplace_back(s.key, s.block);
      keys.push_back(s.key);
    }
    store_->ingest_batch(std::move(batch));
    ASSERT_TRUE(eventually([&] { return store_->committed_prefix_len(keys) == keys.size(); }));
    // The pool is empty only if no other saved block is still held, so a test has to pass in
    // everything it has saved and not yet evicted.
    for (Saved& s : blocks) s.block.reset();
    // The write task lets go of its copies just after the commit.
    EXPECT_TRUE(eventually([&] { return save_pool_.usage().used == 0; })) << "no copy is left in memory";
  }

  // The count is the number of leading keys the store took on, not the number of blocks delivered.
  // A read that fails later lowers the second and leaves the first, so callers check both.
  PrefetchedBlocks prefetch(std::vector<BlockKey> keys, std::size_t expected_count) {
    auto [count, blocks] = runtime_.block_on(store_->prefetch_prefix(std::move(keys)));
    EXPECT_EQ(count, expected_count);
    return std::move(blocks);
  }

  std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>> calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }

  core::testing_support::TestMetrics metrics_;
  ScratchDir dir_;
  // Declared before the pools because save_pool_ is built from it in the constructor's initializer
  // list.
  HostMemorySource source_;
  PinnedAllocator save_pool_;
  std::optional<PinnedAllocator> read_pool_;  // per node or global, made by start()
  // Read by the allocation callback without a lock, so a test fills it before it submits a
  // prefetch.
  std::set<NumaNode> refused_nodes_;
  Gate gate_;
  std::mutex calls_mu_;
  std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>> calls_;
  // Declared after the pools, the gate and the call list, and therefore destroyed before them.
  rt::Runtime runtime_;
  std::shared_ptr<SsdBackingStore> store_;
  rt::JoinHandle<void> pipeline_;
};

class PrefetchInflight : public SsdPrefetchTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PrefetchInflight, EvictedBlocksComeBackByteExactInTheirSavedShape) {
  start({.prefetch_inflight = GetParam()});
  Layout per_layer(32, std::vector<std::uint64_t>{8192, 8192});  // 32 layers, K and V apart
  std::vector<Saved> saved;
  saved.push_back(save(0, {{2 << 20}}));
  // This block is saved with node 0 for its 32 slots, yet the check below expects an empty node
  // list: nodes are not restored on the block that comes back.
  saved.push_back(save(1, per_layer, std::vector<std::int32_t>(32, 0)));
  saved.push_back(save(2, {{4096, 4096, 8192}, {512}, {1024, 3072}}));
  write_and_evict(saved);

  // Key 7 was not saved, so the prefix stops after three of the four keys.
  PrefetchedBlocks blocks = prefetch({key(0), key(1), key(2), key(7)}, 3);
  ASSERT_EQ(blocks.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& [k, block] : blocks) {
    const Saved& s = saved[k.hash[0]];
    EXPECT_EQ(layout_of(*block), s.layout) << common::debug_string(k);
    EXPECT_TRUE(bytes_of(*block) == s.bytes) << common::debug_string(k);
    EXPECT_TRUE(block->slot_numa().empty());
    EXPECT_EQ(block->footprint(), s.bytes.size());
    total += s.bytes.size();
  }
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_success"), 3);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_bytes"), static_cast<std::int64_t>(total));
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_failures"), 0);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_inflight"), 0);
  EXPECT_TRUE(metrics_.recorded("nimbra_ssd_prefetch_throughput"));
  // The store is not NUMA-aware, so slots are not grouped by node and the three blocks share one
  // request of 2097152 + 524288 + 20992 = 2642432 bytes.
  EXPECT_EQ(calls().size(), 1u) << "one allocation serves the whole batch";

  // The returned blocks own the shared allocation, so the memory comes back once the last of them
  // is gone.
  blocks.clear();
  EXPECT_EQ(read_pool_->usage().used, 0u);
}

INSTANTIATE_TEST_SUITE_P(ZeroActsAsOne, PrefetchInflight, ::testing::Values(0u, 4u));

// Skips start() and passes no pipelines, so neither the gate nor the metrics take part and
// pipeline_ stays empty.
TEST_F(SsdPrefetchTest, StoreWithTheDefaultPipelinesServesPrefetches) {
  read_pool_.emplace(*PinnedAllocator::new_global(8 << 20, 1, {}, source_));
  SsdCacheConfig config;
  config.paths = {dir_ / "default" / "cache.dat"};
  config.capacity_bytes = 1 << 20;
  AllocateFn allocate = [this](std::uint64_t bytes, std::optional<NumaNode>) {
    return read_pool_->allocate(bytes, NumaNode::UNKNOWN);
  };
  store_ = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<SsdBackingStore>> {
    auto store = SsdBackingStore::new_ssd(config, allocate, false);
    co_return store ? *store : nullptr;
  }());
  ASSERT_TRUE(store_);
  std::vector<Saved> saved = {save(0, {{4096, 4096}, {8192}})};
  write_and_evict(saved);
  PrefetchedBlocks blocks = prefetch({key(0)}, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(bytes_of(*blocks[0].second) == saved[0].bytes);
  EXPECT_EQ(layout_of(*blocks[0].second), saved[0].layout);
}

TEST_F(SsdPrefetchTest, ShortReadIsAFailureWithoutLeakingMemory) {
  start({});
  std::vector<Saved> saved = {save(0, {{8192}}), save(1, {{8192}})};
  write_and_evict(saved);
  // Cut the file inside the second block: its read comes back short.
  auto entry = store_->with_ring([](SsdRingBuffer& ring) { return ring.get(key(1)); });
  ASSERT_TRUE(entry.has_value());
  // Block 0 fills bytes 0 to 8191 and block 1 starts at 8192. Cutting the file at 12288 leaves
  // 4096 of block 1's 8192 bytes and does not touch block 0.
  ASSERT_EQ(::truncate((dir_ / "cache.dat").c_str(), static_cast<off_t>(entry->file_offset + 4096)), 0);

  LogCapture log;
  // The index still lists both blocks as committed, so the count is 2 although one block arrives.
  // The failed read must not take its neighbour in the batch down with it.
  PrefetchedBlocks blocks = prefetch({key(0), key(1)}, 2);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].first, key(0));
  EXPECT_EQ(count_of(log.text(), "SSD prefetch: short read 4096 of 8192 bytes"), 1);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_failures"), 1);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_success"), 1);
  blocks.clear();
  EXPECT_EQ(read_pool_->usage().used, 0u);
}

TEST_F(SsdPrefetchTest, FullQueueAnswersAnEmptyListAtOnce) {
  start({.prefetch_queue_depth = 1});
  std::vector<Saved> saved = {save(0, {{4096}})};
  write_and_evict(saved);
  gate_.close();
  auto [first, first_rx] = store_->submit_prefix({key(0)});
  // Without this wait the first batch might still occupy the single queue place, and the second
  // one would be dropped instead of the third.
  ASSERT_TRUE(gate_.wait_arrivals(1));  // the dispatcher holds the first batch
  auto [second, second_rx] = store_->submit_prefix({key(0)});  // waits in the queue
  LogCapture log;
  auto [third, third_rx] = store_->submit_prefix({key(0)});
  EXPECT_EQ(third, 1u) << "the keys still count as handled by the SSD tier";
  // try_recv does not wait, so this proves the empty answer was already there when submit_prefix
  // returned, with the dispatcher still held.
  auto dropped = third_rx.try_recv();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(count_of(log.text(), "SSD prefetch queue full, dropping 1 reads"), 1);

  gate_.open();
  // The drop affected the third batch alone: the held one and the queued one are both served in
  // full after the gate opens.
  for (auto* rx : {&first_rx, &second_rx}) {
    auto answer = rx->recv_blocking();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_TRUE(bytes_of(*(*answer)[0].second) == saved[0].bytes);
  }
}

TEST_F(SsdPrefetchTest, StaleEntriesAreSkippedOrDiscarded) {
  // Room for four 64 KiB blocks: every fifth one overwrites the oldest.
  start({.capacity = 256 << 10});
  std::vector<Saved> first = {save(0, {{64 << 10}}), save(1, {{64 << 10}})};
  write_and_evict(first);

  gate_.close();
  auto [count, rx] = store_->submit_prefix({key(0)});
  ASSERT_EQ(count, 1u);
  // The index lookup for block 0 has succeeded by now but its read has not begun, which is the
  // window this test needs.
  ASSERT_TRUE(gate_.wait_arrivals(1));
  // While the read waits for memory, the ring overwrites block 0.
  std::vector<Saved> later = {save(2, {{64 << 10}}), save(3, {{64 << 10}}), save(4, {{64 << 10}})};
  // Blocks 2, 3 and 4 land at 128, 192 and 256 KiB. The last ends at 320 KiB, which moves the tail
  // to 320 - 256 = 64 KiB: block 0 at offset 0 is lost, block 1 at 64 KiB is just still valid.
  write_and_evict(later);
  EXPECT_EQ(store_->committed_prefix_len(std::vector<BlockKey>{key(0)}), 0u);
  EXPECT_EQ(store_->committed_prefix_len(std::vector<BlockKey>{key(1), key(2)}), 2u);

  LogCapture log;
  gate_.open();
  auto answer = rx.recv_blocking();
  ASSERT_TRUE(answer.has_value());
  // The read itself succeeds but returns block 4, which now lies at file offset 0. Only the check
  // of the placement after the read keeps these bytes from being delivered under key 0.
  EXPECT_TRUE(answer->empty()) << "bytes read from an overwritten place are discarded";
  EXPECT_EQ(count_of(log.text(), "SSD prefetch: data overwritten during read, discarding"), 1);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_failures"), 1);
  EXPECT_EQ(read_pool_->usage().used, 0u);

  // Overwritten before the request: the prefix ends there and nothing is read.
  PrefetchedBlocks none = prefetch({key(0), key(1)}, 0);
  EXPECT_TRUE(none.empty());
  PrefetchedBlocks current = prefetch({key(1), key(0)}, 1);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(bytes_of(*current[0].second) == first[1].bytes);
}

TEST_F(SsdPrefetchTest, PerNodePoolsGetOneAllocationPerNodeAndAFixedLocalNode) {
  // Node 5 has no pool: the slots without a node settle on node 1.
  start({.numa_aware = true, .local_candidates = {NumaNode(5), NumaNode(1)}});
  std::vector<Saved> saved = {save(0, {{4096}, {8192}, {512}, {1024}}, {0, 1, -1, 0}),
                              save(1, {{4096}, {4096}}, {-1, 1})};
  write_and_evict(saved);

  PrefetchedBlocks blocks = prefetch({key(0), key(1)}, 2);
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& [k, block] : blocks) EXPECT_TRUE(bytes_of(*block) == saved[k.hash[0]].bytes) << common::debug_string(k);
  using Call = std::pair<std::uint64_t, std::optional<NumaNode>>;
  // Slots are grouped by node across both blocks: 4096 + 1024 for node 0, 8192 + 4096 for node 1,
  // and 512 + 4096 for slots without a node. That last group asks node 5 first, is refused, and
  // repeats its request on node 1.
  EXPECT_EQ(calls(), (std::vector<Call>{{5120, NumaNode(0)}, {12288, NumaNode(1)}, {4608, NumaNode(5)},
                                        {4608, NumaNode(1)}}));
  for (const auto& [k, block] : blocks) {
    const auto& slots = block->slots();
    if (k == key(0)) {
      EXPECT_EQ(slots[0]->segments()[0].allocation->pool().numa(), NumaNode(0));
      EXPECT_EQ(slots[1]->segments()[0].allocation->pool().numa(), NumaNode(1));
      EXPECT_EQ(slots[2]->segments()[0].allocation->pool().numa(), NumaNode(1));
    }
  }

  // The local node stays fixed: no candidate is tried again.
  PrefetchedBlocks again = prefetch({key(1)}, 1);
  ASSERT_EQ(again.size(), 1u);
  const auto all = calls();
  // Both requests go to node 1 but stay separate, since the group without a node is not merged
  // with the group that names node 1. The list is copied once so that both iterators belong to the
  // same vector.
  EXPECT_EQ(std::vector<Call>(all.end() - 2, all.end()), (std::vector<Call>{{4096, NumaNode(1)}, {4096, NumaNode(1)}}));
}

TEST_F(SsdPrefetchTest, AllocationFailureOfOneGroupFailsTheWholeBatch) {
  start({.numa_aware = true});
  std::vector<Saved> saved = {save(0, {{4096}, {4096}}, {0, 1}), save(1, {{4096}}, {0})};
  write_and_evict(saved);
  // Node 0's group, 8192 bytes from both blocks, is allocated before node 1's is refused. Block 1
  // needs node 0 alone and is still lost with the batch.
  refused_nodes_.insert(NumaNode(1));
  LogCapture log;
  PrefetchedBlocks blocks = prefetch({key(0), key(1)}, 2);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(count_of(log.text(),
                     "SSD prefetch dispatcher: alloc failed for 4096 bytes (1 slots) numa=Some(NumaNode(1)), "
                     "failing entire batch"),
            1);
  EXPECT_EQ(read_pool_->usage().used, 0u) << "node 0's allocation was released";
  // The failure counter stays at zero because no read was started for this batch.
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_failures"), 0);
}

TEST_F(SsdPrefetchTest, DispatcherWithoutWorkerCompletesTheBatchEmpty) {
  start({});
  std::vector<Saved> saved = {save(0, {{4096}}), save(1, {{4096}})};
  write_and_evict(saved);
  // Builds the batch by hand from the ring's entries and runs a second dispatcher directly, since
  // the store's own pipeline comes with a live worker.
  std::vector<PrefetchRequest> requests;
  for (std::uint8_t n : {0, 1}) {
    auto entry = store_->with_ring([n](SsdRingBuffer& ring) { return ring.get(key(n)); });
    ASSERT_TRUE(entry.has_value());
    requests.push_back(PrefetchRequest{key(n), *entry});
  }
  auto [batch_tx, batch_rx] = rt::mpsc::channel<PrefetchBatch>(1);
  auto [task_tx, task_rx] = rt::mpsc::channel<PrefetchTask>(1);
  { auto gone = std::move(task_rx); }  // the worker has ended
  auto [reply_tx, reply_rx] = rt::oneshot::channel<PrefetchedBlocks>();
  ASSERT_TRUE(batch_tx.try_send(PrefetchBatch{std::move(requests), std::move(reply_tx)}).has_value());
  // batch_tx stays open until the test ends, so the dispatcher cannot stop because its input
  // closed. It has to stop because handing over a task fails, and must answer the waiting batch
  // first.
  auto dispatcher = runtime_.spawn(ssd_prefetch_dispatcher(store_, std::move(batch_rx), std::move(task_tx)));
  auto answer = reply_rx.recv_blocking();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  EXPECT_TRUE(dispatcher.join_blocking().has_value()) << "the dispatcher ends";
  EXPECT_EQ(read_pool_->usage().used, 0u);
}

TEST_F(SsdPrefetchTest, DroppingTheStoreEndsThePipeline) {
  start({});
  std::vector<Saved> saved = {save(0, {{4096}})};
  write_and_evict(saved);
  gate_.close();
  auto [first, first_rx] = store_->submit_prefix({key(0)});
  ASSERT_TRUE(gate_.wait_arrivals(1));
  auto [second, second_rx] = store_->submit_prefix({key(0)});
  ASSERT_EQ(first + second, 2u);

  // The store goes while the first batch is being allocated and the second
  // one waits in the queue.
  LogCapture log;
  // The pipeline was given a weak reference, so this reset can end the store while a batch is in
  // progress.
  store_.reset();
  gate_.open();
  auto answer = first_rx.recv_blocking();
  ASSERT_TRUE(answer.has_value());
  // With no store left to confirm the placement, the result is treated like overwritten data,
  // which is why the log line below is the same one.
  EXPECT_TRUE(answer->empty()) << "a read finished after the store is gone is not valid";
  EXPECT_FALSE(second_rx.recv_blocking().has_value()) << "the queued batch is dropped unanswered";
  ASSERT_TRUE(pipeline_.join_blocking().has_value());
  // Clears the joined handle so that stop() in the destructor does not join it again.
  pipeline_ = {};
  EXPECT_EQ(count_of(log.text(), "SSD prefetch: data overwritten during read, discarding"), 1);
  EXPECT_EQ(read_pool_->usage().used, 0u);
}

}  // namespace
}  // namespace nimbra::core::backing
