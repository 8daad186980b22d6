#include "core/src/storage/write_path/insert_worker.h"

#include <thread>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/cache/cache_policy_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"
#include "core/src/storage/write_path/write_pipeline.h"

namespace nimbra::core {
namespace {

using namespace std::chrono_literals;
using common::BlockKey;
using common::numa::NumaNode;
using common::testing_support::count_of;
using common::testing_support::LogCapture;

constexpr std::uint64_t kSlotBytes = 4096;

struct FakeSsd final : SsdIngest {
  void ingest_batch(std::vector<std::pair<BlockKey, SealedBlockWeak>> blocks) override {
    std::lock_guard lock(mu);
    std::vector<std::pair<BlockKey, bool>> seen;
    for (auto& [key, weak] : blocks) seen.emplace_back(key, !weak.expired());
    batches.push_back(std::move(seen));
  }
  std::mutex mu;
  std::vector<std::vector<std::pair<BlockKey, bool>>> batches;  // key, alive when queued
};

struct FakeRegistrar final : HashRegistrar {
  void try_register_namespace(std::string ns, std::vector<std::vector<std::uint8_t>> hashes) override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::move(ns), std::move(hashes));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::vector<std::uint8_t>>>> calls;
};

class InsertWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto allocator = PinnedAllocator::new_global(16 << 20, 1, {}, source_);
    ASSERT_TRUE(allocator.has_value());
    allocator_.emplace(std::move(*allocator));
  }
  void TearDown() override {
    pipeline_.reset();
    if (worker_.joinable()) worker_.join();
  }

  // The worker on its own thread; gc(huge age) is a barrier, since commands
  // are handled in order.
  // With admission, the sketch is sized for 1,024 items, so that hash
  // collisions never decide what the cache refuses here.
  void start(bool admission = false) {
    cache_ = std::make_shared<ReadCache>(TinyLfuCache::new_unbounded(1 << 20, admission, 1024), metrics_.core());
    auto [tx, rx] = common::rt::mpsc::unbounded_channel<InsertWorkerCommand>();
    pipeline_.emplace(std::move(tx), health_, [this] { return now_.load(); });
    worker_ = std::thread([this, rx = std::move(rx)]() mutable {
      write_path::insert_worker_loop(std::move(rx), deps());
    });
  }
  InsertDeps deps() {
    return InsertDeps{cache_, ssd_sink_ ? ssd_sink_ : ssd_, registrar_, &metrics_.core(),
                      [this] { return now_.load(); }, health_};
  }
  // Waits until the worker has handled everything sent so far and is idle
  // again (it replies before it marks itself idle).
  void barrier() {
    (void)pipeline_->gc_stale_inflight_blocking(std::chrono::hours(1'000'000));
    health_->wait_idle();
  }

  // One layer per (slot, hashes) pair, each in its own contiguous buffer.
  RawSaveBatch batch(std::uint64_t total_slots, std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> layers,
                     NumaNode numa = NumaNode(1)) {
    RawSaveBatch b{"ns", {}, total_slots, numa};
    for (auto& [slot, hashes] : layers) {
      RawSaveLayer layer;
      layer.slot_id = slot;
      layer.block_size = kSlotBytes;
      for (auto h : hashes) layer.hashes.push_back({h});
      auto alloc = allocator_->allocate(kSlotBytes * std::max<std::size_t>(hashes.size(), 1), NumaNode::UNKNOWN);
      layer.allocs.push_back(LayerAlloc::contiguous(std::move(alloc)));
      b.layers.push_back(std::move(layer));
    }
    return b;
  }
  void send(RawSaveBatch b) { ASSERT_TRUE(pipeline_->send_raw_insert(std::move(b)).has_value()); }
  SealedBlockRef cached(std::uint8_t h) {
    const std::vector<BlockKey> key{BlockKey{"ns", {h}}};
    auto found = cache_->get_blocks(key);
    return found.empty() ? nullptr : found[0].second;
  }

  HostMemorySource source_;
  std::optional<PinnedAllocator> allocator_;
  testing_support::TestMetrics metrics_;
  std::atomic<InflightBlock::Clock::time_point> now_{InflightBlock::Clock::time_point{} + 1000h};
  std::shared_ptr<ReadCache> cache_;
  std::shared_ptr<FakeSsd> ssd_ = std::make_shared<FakeSsd>();
  std::shared_ptr<FakeRegistrar> registrar_ = std::make_shared<FakeRegistrar>();
  std::shared_ptr<SsdIngest> ssd_sink_;  // replaces ssd_ when set
  std::shared_ptr<InsertWorkerHealth> health_ = std::make_shared<InsertWorkerHealth>();
  std::optional<WritePipeline> pipeline_;
  std::thread worker_;
};

// Sealing and publishing: the same outcome under either cache policy.
class InsertWorkerPolicyTest : public InsertWorkerTest,
                               public ::testing::WithParamInterface<testing_support::CachePolicy> {
 protected:
  void start_for_policy() { start(testing_support::lfu_admission(GetParam())); }
};
INSTANTIATE_TEST_SUITE_P(Policies, InsertWorkerPolicyTest, testing_support::all_cache_policies(),
                         testing_support::cache_policy_name);

TEST_P(InsertWorkerPolicyTest, SlotsFromSeparateBatchesSealOnTheLast) {
  start_for_policy();
  const std::uint64_t order[] = {3, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    send(batch(4, {{order[i], {9}}}));
    barrier();
    EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>((i + 1) * kSlotBytes));
  }
  EXPECT_EQ(cached(9), nullptr);
  send(batch(4, {{2, {9}}}, NumaNode(2)));
  barrier();
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), 0);
  const SealedBlockRef block = cached(9);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->slot_numa(), (std::vector<std::int32_t>{1, 1, 2, 1}));
  EXPECT_EQ(block->footprint(), 4 * kSlotBytes);
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_insertions"), 1);
  ASSERT_EQ(ssd_->batches.size(), 1u);
  EXPECT_TRUE(ssd_->batches[0][0].second);
  ASSERT_EQ(registrar_->calls.size(), 1u);
  EXPECT_EQ(registrar_->calls[0].first, "ns");
  EXPECT_EQ(registrar_->calls[0].second, (std::vector<std::vector<std::uint8_t>>{{9}}));
}

TEST_P(InsertWorkerPolicyTest, WholeBlockInSlotOrderSealsWithoutTheMap) {
  start_for_policy();
  send(batch(3, {{0, {1, 2}}, {1, {1, 2}}, {2, {1, 2}}}, NumaNode::UNKNOWN));
  barrier();
  EXPECT_FALSE(metrics_.recorded("nimbra_inflight_bytes"));  // the gauge never moved
  const SealedBlockRef block = cached(2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->slot_numa(), (std::vector<std::int32_t>{-1, -1, -1}));
  EXPECT_NE(cached(1), nullptr);
  EXPECT_EQ(registrar_->calls.at(0).second.size(), 2u);
}

TEST_P(InsertWorkerPolicyTest, WholeBlockOutOfOrderGoesThroughThePartialPath) {
  start_for_policy();
  send(batch(2, {{1, {1}}, {0, {1}}}));
  // One slot twice, the other missing: stays partial.
  send(batch(2, {{1, {2}}, {1, {2}}}));
  barrier();
  EXPECT_TRUE(metrics_.recorded("nimbra_inflight_bytes"));
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>(kSlotBytes));  // key 2's first piece
  EXPECT_NE(cached(1), nullptr);
  EXPECT_EQ(cached(2), nullptr);
}

TEST_P(InsertWorkerPolicyTest, FirstPieceOfASlotWins) {
  start_for_policy();
  RawSaveBatch first = batch(2, {{0, {5}}});
  const std::byte* first_ptr = std::get<LayerAlloc::Contiguous>(first.layers[0].allocs[0].shape()).alloc->ptr();
  send(std::move(first));
  send(batch(2, {{0, {5}}}));  // the same slot again: dropped, not counted
  barrier();
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>(kSlotBytes));
  send(batch(2, {{1, {5}}}));
  barrier();
  const SealedBlockRef block = cached(5);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->slots()[0]->segments()[0].ptr, first_ptr);
}

TEST_F(InsertWorkerTest, MismatchedSlotCountDropsTheEntry) {
  start();
  send(batch(4, {{0, {7}}}));
  LogCapture logs;
  send(batch(8, {{1, {7}}}));
  barrier();
  EXPECT_EQ(count_of(logs.text(), "insert worker: slot count mismatch: key namespace=ns expected=4 got=8"), 1);
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>(kSlotBytes));
}

// A slot id at or above the slot count must never index the partial block.
TEST_F(InsertWorkerTest, SlotBeyondTheSlotCountIsRefused) {
  start();
  LogCapture logs;
  send(batch(2, {{7, {3}}, {0, {3}}}));
  send(batch(2, {{UINT64_MAX, {4}}}));
  barrier();
  const std::string text = logs.text();
  EXPECT_EQ(count_of(text, "insert worker: slot index out of range: key namespace=ns slot=7 total=2"), 1) << text;
  EXPECT_EQ(count_of(text, "slot=18446744073709551615 total=2"), 1) << text;
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>(kSlotBytes));
  send(batch(2, {{1, {3}}}));  // the block still completes with valid slots
  barrier();
  EXPECT_NE(cached(3), nullptr);
  EXPECT_TRUE(pipeline_->worker_running());
}

TEST_F(InsertWorkerTest, GcDropsOnlyBlocksOlderThanTheAge) {
  start();
  send(batch(2, {{0, {1}}}));
  barrier();
  now_ = now_.load() + 100s;
  send(batch(2, {{0, {2}}}));
  barrier();
  now_ = now_.load() + 200s;  // key 1 is exactly 300 s old
  {
    LogCapture logs;
    EXPECT_EQ(pipeline_->gc_stale_inflight_blocking(300s), 0u);
    EXPECT_EQ(logs.text(), "");
  }
  now_ = now_.load() + 1s;
  {
    LogCapture logs;
    EXPECT_EQ(pipeline_->gc_stale_inflight_blocking(300s), 1u);
    EXPECT_EQ(count_of(logs.text(), "GC: removing stale inflight block: namespace=ns hash_len=1 filled=1 total=2 "
                                    "age_secs=301"),
              1);
  }
  EXPECT_EQ(metrics_.sum("nimbra_inflight_bytes"), static_cast<std::int64_t>(kSlotBytes));
  EXPECT_EQ(metrics_.sum("nimbra_inflight_gc_cleaned"), 1);
  EXPECT_EQ(allocator_->usage().used, kSlotBytes);  // key 1's buffer went back
}

TEST_P(InsertWorkerPolicyTest, AlreadyCachedBlockIsStillOfferedAndRegistered) {
  start_for_policy();
  send(batch(1, {{0, {6}}}));
  send(batch(1, {{0, {6}}}));
  barrier();
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_insertions"), 1);
  ASSERT_EQ(ssd_->batches.size(), 2u);
  ASSERT_EQ(registrar_->calls.size(), 2u);
  EXPECT_EQ(metrics_.sum("nimbra_cache_resident_bytes"), static_cast<std::int64_t>(kSlotBytes));
}

// A cold block behind a hot next victim. TinyLFU refuses it: a block the
// admission filter refuses is not in the cache, so the MetaServer must not
// advertise it, and nothing else holds it, so the SSD writer would only
// receive a dead reference. Plain LRU takes it like any other.
TEST_P(InsertWorkerPolicyTest, RefusedBlocksAreNeitherRegisteredNorQueuedForSsd) {
  struct Want {
    std::int64_t rejections;
    bool cached;
    std::size_t registrations;
    std::size_t ssd_batches;
    std::uint64_t used;
  };
  const Want want = testing_support::lfu_admission(GetParam())
                        ? Want{1, false, 1, 1, kSlotBytes}  // key 2's memory is free again
                        : Want{0, true, 2, 2, 2 * kSlotBytes};
  start_for_policy();
  send(batch(1, {{0, {1}}}));
  barrier();
  for (int i = 0; i < 5; ++i) ASSERT_NE(cached(1), nullptr);  // the next victim is hot
  send(batch(1, {{0, {2}}}));
  barrier();
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_admission_rejections"), want.rejections);
  EXPECT_EQ(cached(2) != nullptr, want.cached);
  ASSERT_EQ(registrar_->calls.size(), want.registrations);
  ASSERT_EQ(ssd_->batches.size(), want.ssd_batches);
  EXPECT_EQ(allocator_->usage().used, want.used);
}

TEST_P(InsertWorkerPolicyTest, BatchThatSealsNothingPublishesNothing) {
  start_for_policy();
  send(batch(3, {{0, {1}}}));
  barrier();
  EXPECT_TRUE(ssd_->batches.empty());
  EXPECT_TRUE(registrar_->calls.empty());
  EXPECT_EQ(cache_->size(), 0u);
}

TEST_F(InsertWorkerTest, ClosedQueueIsDrainedBeforeTheWorkerEnds) {
  cache_ = std::make_shared<ReadCache>(TinyLfuCache::new_unbounded(1 << 20, false, std::nullopt), metrics_.core());
  auto [tx, rx] = common::rt::mpsc::unbounded_channel<InsertWorkerCommand>();
  {
    WritePipeline pipeline(std::move(tx));
    ASSERT_TRUE(pipeline.send_raw_insert(batch(1, {{0, {1}}})).has_value());
    ASSERT_TRUE(pipeline.send_raw_insert(batch(2, {{0, {2}}})).has_value());
  }
  write_path::insert_worker_loop(std::move(rx), deps());  // returns: every sender is gone
  EXPECT_NE(cached(1), nullptr);
  EXPECT_EQ(cached(2), nullptr);
}

// After a broken invariant ends the worker, a save hand-off must fail
// visibly rather than vanish.
TEST_F(InsertWorkerTest, DeadWorkerMakesHandOffsFail) {
  start();
  RawSaveBatch broken = batch(1, {{0, {1, 2}}});  // two hashes, a buffer of one block
  auto& layer = broken.layers[0];
  layer.allocs[0] = LayerAlloc::contiguous(allocator_->allocate(kSlotBytes, NumaNode::UNKNOWN));
  send(std::move(broken));
  EXPECT_EQ(pipeline_->gc_stale_inflight_blocking(1s), 0u);  // no answer: the worker is gone
  EXPECT_FALSE(pipeline_->worker_running());
  health_->wait_exited();  // a fault ends the worker with its exit signal too
  const auto sent = pipeline_->send_raw_insert(batch(1, {{0, {3}}}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "insert worker is not running; save batch dropped");
  EXPECT_EQ(allocator_->usage().used, 0u);  // the refused batch's memory went back
}

// An SSD writer that blocks against its contract: it waits until released.
struct BlockingSsd final : SsdIngest {
  void ingest_batch(std::vector<std::pair<BlockKey, SealedBlockWeak>>) override {
    if (calls++ > 0) return;  // only the first call blocks
    entered.set_value();
    released.wait();
  }
  int calls = 0;  // worker thread only
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// A worker stuck on one command must not swallow saves behind it silently.
TEST_F(InsertWorkerTest, StalledWorkerRefusesSaves) {
  auto blocking = std::make_shared<BlockingSsd>();
  ssd_sink_ = blocking;
  start();
  send(batch(1, {{0, {1}}}));
  blocking->entered.get_future().wait();  // the worker is inside the SSD hand-off
  now_ = now_.load() + 30s;
  EXPECT_TRUE(pipeline_->send_raw_insert(batch(1, {{0, {2}}})).has_value());  // within the limit
  now_ = now_.load() + 31s;
  const auto refused = pipeline_->send_raw_insert(batch(1, {{0, {3}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "insert worker stalled for 61s; save batch dropped");
  blocking->release.set_value();
  barrier();
  EXPECT_TRUE(pipeline_->send_raw_insert(batch(1, {{0, {4}}})).has_value());
  barrier();
  EXPECT_NE(cached(2), nullptr);
  EXPECT_EQ(cached(3), nullptr);
  EXPECT_NE(cached(4), nullptr);
}

TEST_F(InsertWorkerTest, StartsANamedThread) {
  cache_ = std::make_shared<ReadCache>(TinyLfuCache::new_unbounded(1 << 20, false, std::nullopt), metrics_.core());
  // Give the detached thread nothing of ours but shared handles.
  auto pipeline = WritePipeline::start(InsertDeps{cache_, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(pipeline.has_value());
  ASSERT_TRUE((*pipeline)->send_raw_insert(batch(1, {{0, {4}}})).has_value());
  (void)(*pipeline)->gc_stale_inflight_blocking(1s);
  EXPECT_NE(cached(4), nullptr);

  // Dropping the last sender ends the thread, which says so once it has let
  // go of the cache.
  const std::shared_ptr<InsertWorkerHealth> health = (*pipeline)->health();
  ASSERT_NE(health, nullptr);
  EXPECT_FALSE(health->exited.load());
  pipeline->reset();
  health->wait_exited();
  EXPECT_EQ(cache_.use_count(), 1);
}

}  // namespace
}  // namespace nimbra::core
