/*
 * Tests the prefetch task and its scheduler against in-memory fakes of the remote and SSD tiers. A
 * test sets the replies of FakeRemote and FakeSsd, sends an input through run(), which drives the
 * task to its end on the fixture's runtime, and then checks the result, what the fakes recorded
 * and the metric counters. The scheduler tests go through start_prefetch_task instead and join the
 * task entry that the scheduler's state holds. Metrics and state_ live as long as the fixture, so
 * several expected counts are running totals over the earlier runs of the same test.
 */
#include "core/src/storage/prefetch/prefetch_scheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/cache/metrics_for_test.h"

namespace nimbra::core {
namespace {

using namespace std::chrono_literals;
using common::BlockKey;

// The hash is one byte, so a small number identifies a key and FakeRemote can match its skip list
// on h[0] alone.
BlockKey key(std::uint8_t h) { return BlockKey{"ns", {h}}; }
// Each call makes a new empty block, so comparing the handles tells one block from another.
SealedBlockRef block() {
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::vector<RawBlockRef>{});
}
// Consecutive one-byte hashes: keys_from(1, 4) gives 1, 2, 3, 4.
std::vector<BlockKey> keys_from(std::uint8_t first, std::uint8_t count) {
  std::vector<BlockKey> out;
  for (std::uint8_t i = 0; i < count; ++i) out.push_back(key(first + i));
  return out;
}

struct FakeRemote final : RemotePrefixSource {
  const std::string& node_name() const override { return own; }
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string, std::vector<std::vector<std::uint8_t>> hashes) override {
    // Stays 0 until a query runs, which is how a test shows that no peer was asked.
    asked_hashes = hashes.size();
    co_return reply;
  }
  asio::awaitable<RemoteFetch> fetch(std::string node, std::string, std::string,
                                     std::vector<std::vector<std::uint8_t>> hashes, BlockLayoutRef layout) override {
    fetched_from = node;
    fetch_hashes = hashes.size();
    fetch_layout = std::move(layout);
    // The plan is the smaller of the cap and the number of hashes: a cap of 2 with 4 hashes plans
    // 2, and the loop below looks at the first two only.
    RemoteFetch out{{}, std::min<std::uint64_t>(plan, hashes.size())};
    for (std::size_t i = 0; i < out.planned; ++i) {
      const auto& h = hashes[i];
      // A skipped hash still counts in planned but brings no block. With hashes 1 to 4 and skip
      // {3}, four are planned and 1, 2 and 4 come back.
      if (std::find(skip.begin(), skip.end(), h[0]) == skip.end()) out.blocks.emplace_back(BlockKey{"ns", h}, block());
    }
    co_return out;
  }
  std::string own = "me:1";
  // The default is a successful answer that names no node, not an error.
  std::expected<std::vector<NodePrefix>, std::string> reply;
  std::uint64_t plan = UINT64_MAX;  // the fetch's byte limit, in blocks
  std::vector<std::uint8_t> skip;
  std::size_t asked_hashes = 0, fetch_hashes = 0;
  std::string fetched_from;
  BlockLayoutRef fetch_layout;
};

// Keeps two counts apart: committed is what the prefix count reports, still_committed caps what a
// later submission accepts. Setting the second lower imitates blocks that vanish between the two
// calls.
struct FakeSsd final : SsdPrefetchStore {
  // Ignores the keys, so it may report more than were passed: the last run of SsdBackpressure has
  // 4 keys and a count of 10.
  std::size_t committed_prefix_len(std::span<const BlockKey>) override { return committed; }
  std::pair<std::size_t, common::rt::oneshot::Receiver<FetchedBlocks>> submit_prefix(
      std::vector<BlockKey> keys) override {
    // Recorded before the cap is applied, so it shows how many keys the task let through, not how
    // many were accepted.
    submitted = keys.size();
    const std::uint64_t count = std::min<std::uint64_t>(still_committed, keys.size());
    auto [tx, rx] = common::rt::oneshot::channel<FetchedBlocks>();
    FetchedBlocks blocks;
    for (std::uint64_t i = 0; i < count; ++i) blocks.emplace_back(keys[i], block());
    // With answer false and a count above zero, nothing is sent and tx is destroyed on return,
    // which leaves the receiver with a closed channel.
    if (answer || count == 0) (void)std::move(tx).send(std::move(blocks));
    return {count, std::move(rx)};
  }
  std::uint64_t committed = 0;
  std::uint64_t still_committed = UINT64_MAX;
  bool answer = true;
  std::size_t submitted = 0;
};

class PrefetchTest : public ::testing::Test {
 protected:
  PrefetchTest() : runtime_(common::rt::RuntimeOptions{.worker_threads = 2}) {}
  // The first hit positions are RAM blocks and the missing keys follow on, their hashes starting
  // at hit. input("r", 1, 4) has one RAM block, missing keys 1 to 4 and a total of 5.
  PrefetchTaskInput input(std::string req, std::uint8_t hit, std::uint8_t missing) {
    PrefetchTaskInput in;
    for (std::uint8_t i = 0; i < hit; ++i) in.ram_hits.push_back(block());
    in.req_id = std::move(req);
    in.namespace_ = "ns";
    in.missing_keys = keys_from(hit, missing);
    in.layout = layout_;
    in.hit = hit;
    in.total = hit + missing;
    return in;
  }
  // Sets deps.metrics itself, so the tests can leave it null, and returns only when the task has
  // ended.
  PrefetchTaskResult run(PrefetchTaskInput in, PrefetchTaskDeps deps) {
    deps.metrics = &metrics_.core();
    return runtime_.block_on(prefetch::run_prefetch_task(std::move(in), std::move(deps)));
  }
  std::int64_t tier(std::string_view t) { return metrics_.sum_with("nimbra_cache_tier_block_requests", "tier", t); }

  // Declared before runtime_ and so destroyed after it: the counters outlive the runtime's
  // shutdown.
  testing_support::TestMetrics metrics_;
  common::rt::Runtime runtime_;
  std::shared_ptr<PrefetchState> state_ = std::make_shared<PrefetchState>();
  // Shared by all inputs, so a test can compare the handle that reaches the fetch with this one.
  BlockLayoutRef layout_ = std::make_shared<const BlockLayout>(BlockLayout{{{64, 64}, {64, 64}}});
};

TEST_F(PrefetchTest, TierAttribution) {
  prefetch::record_tier_attribution(10, 10, 0, PrefetchTier::kNone, true, metrics_.core());
  EXPECT_EQ(tier("ram"), 10);
  EXPECT_EQ(tier("miss"), 0);
  // Neither of these two calls adds to the ram count: the first passes 3 RAM hits but has its last
  // flag false, the second has nothing to count.
  prefetch::record_tier_attribution(10, 3, 5, PrefetchTier::kNone, false, metrics_.core());
  prefetch::record_tier_attribution(0, 0, 0, PrefetchTier::kNone, true, metrics_.core());
  EXPECT_EQ(tier("ram"), 10);
  // The counts run on from above: ram is 10 + 3 = 13, two blocks go to the tier that is passed in,
  // and the rest, 6 - 3 - 2 = 1, is a miss.
  prefetch::record_tier_attribution(6, 3, 2, PrefetchTier::kSsd, true, metrics_.core());
  EXPECT_EQ(tier("ram"), 13);
  EXPECT_EQ(tier("ssd"), 2);
  EXPECT_EQ(tier("miss"), 1);
  EXPECT_EQ(tier("rdma"), 0);
}

TEST_F(PrefetchTest, RemotePicksTheLaterOfEqualPrefixesAndSkipsItself) {
  auto remote = std::make_shared<FakeRemote>();
  // The node's own entry has the longest prefix, 5, but is passed over; a:1 and b:1 tie at 3 and
  // the one listed later is taken.
  remote->reply = std::vector<NodePrefix>{{"me:1", 5}, {"a:1", 3}, {"b:1", 3}};
  const auto result = run(input("r", 1, 5), PrefetchTaskDeps{state_, RdmaFetch(remote), nullptr, 8, nullptr});
  EXPECT_EQ(remote->fetched_from, "b:1");
  // Five keys are missing, but only the three that the chosen peer's prefix covers are requested.
  EXPECT_EQ(remote->fetch_hashes, 3u);
  EXPECT_EQ(remote->fetch_layout, layout_) << "the querying instance's layout reaches the fetch";
  EXPECT_EQ(result.tier, PrefetchTier::kRdma);
  EXPECT_EQ(result.loading, 3u);
  // One RAM block and three fetched ones make 4 ready; of the total of 6, 2 stay missing.
  EXPECT_EQ(result.ready.size(), 4u);
  EXPECT_EQ(result.missing, 2u);
  EXPECT_EQ(tier("rdma"), 3);
}

TEST_F(PrefetchTest, ShortRemoteFetchKeepsOnlyTheLeadingRun) {
  auto remote = std::make_shared<FakeRemote>();
  remote->reply = std::vector<NodePrefix>{{"a:1", 4}};
  remote->skip = {3};  // keys 1, 2 and 4 come back, not 3
  auto ssd = std::make_shared<FakeSsd>();
  // The SSD could serve all four keys, so an untouched store shows that even a short remote result
  // ends the search.
  ssd->committed = 4;
  const auto result = run(input("r", 1, 4), PrefetchTaskDeps{state_, RdmaFetch(remote), ssd, 8, nullptr});
  // Key 4 lies beyond the gap, yet it stays in fetched. The ready run ends at the gap: the RAM
  // block, then keys 1 and 2.
  EXPECT_EQ(result.fetched.size(), 3u);
  EXPECT_EQ(result.ready.size(), 1u + 2u);
  // loading is the number asked for, 4, not the 3 that arrived.
  EXPECT_EQ(result.loading, 4u);
  EXPECT_EQ(result.missing, 5u - 3u);
  EXPECT_EQ(result.tier, PrefetchTier::kRdma);
  EXPECT_EQ(ssd->submitted, 0u);  // no SSD attempt after a remote result
}

// A remote fetch is short when it brings fewer blocks than it planned, not
// fewer than the prefix the MetaServer named: a fetch capped by its byte
// limit that brings its whole plan is whole.
TEST_F(PrefetchTest, ARemoteFetchIsShortOnlyOfWhatItPlanned) {
  // plan and skip set up the fake; asked and delivered are the expected distinct counts.
  struct Case {
    const char* what;
    std::uint64_t plan;
    std::vector<std::uint8_t> skip;
    std::uint64_t asked, delivered;
  };
  // Third case: keys 1 to 4 are requested, the cap plans 1 and 2, and 2 is dropped, so 2 count as
  // asked and 1 as delivered. Measured against the peer's prefix of 4, the second case would
  // wrongly look short.
  const Case cases[] = {
      {"whole prefix planned and brought", UINT64_MAX, {}, 4, 4},
      {"capped plan brought whole", 2, {}, 2, 2},
      {"capped plan with a block dropped", 2, {2}, 2, 1},
      {"whole prefix with a block dropped", UINT64_MAX, {4}, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case, so that no plan, skip list or record carries over.
    auto remote = std::make_shared<FakeRemote>();
    remote->reply = std::vector<NodePrefix>{{"a:1", 4}};
    remote->plan = c.plan;
    remote->skip = c.skip;
    const auto result = run(input("r", 1, 4), PrefetchTaskDeps{state_, RdmaFetch(remote), nullptr, 8, nullptr});
    EXPECT_EQ(result.tier, PrefetchTier::kRdma);
    EXPECT_EQ(result.distinct_asked, c.asked);
    EXPECT_EQ(result.distinct_delivered, c.delivered);
  }
}

// A prefix that names a block twice: the tier delivers the block once, and
// it is ready at every position of its hash.
TEST_F(PrefetchTest, AFetchedBlockIsReadyAtEveryPositionOfItsHash) {
  // Hash 1 stands at positions 0, 2 and 4, so six positions name four distinct blocks.
  const std::vector<BlockKey> keys = {key(1), key(2), key(1), key(3), key(1), key(4)};
  const SealedBlockRef one = block(), two = block(), three = block();
  FetchedBlocks fetched = {{key(1), one}, {key(2), two}, {key(3), three}};
  const PrefetchTaskResult result =
      prefetch::build_ready_result({}, keys.size(), PrefetchTier::kRdma, keys.size(), keys, std::move(fetched));
  // The handles are compared, so this checks which block landed at each position. The run ends
  // before position 5, because key 4 was not delivered.
  EXPECT_EQ(result.ready, (std::vector<SealedBlockRef>{one, two, one, three, one}));
  EXPECT_EQ(result.missing, 1u);
  EXPECT_EQ(result.fetched.size(), 3u) << "each block is inserted once";
  // Four distinct blocks asked, three delivered: short by one, not by three.
  EXPECT_EQ(result.distinct_asked, 4u);
  EXPECT_EQ(result.distinct_delivered, 3u);

  // Whole: six positions, three blocks asked and delivered.
  const std::vector<BlockKey> whole = {key(1), key(2), key(1), key(3), key(2), key(1)};
  const PrefetchTaskResult full = prefetch::build_ready_result(
      {}, whole.size(), PrefetchTier::kRdma, whole.size(), whole, {{key(1), one}, {key(2), two}, {key(3), three}});
  EXPECT_EQ(full.ready.size(), 6u);
  EXPECT_EQ(full.distinct_asked, 3u);
  EXPECT_EQ(full.distinct_delivered, 3u);
}

TEST_F(PrefetchTest, NoRemoteHolderOrQueryFailureFallsBackToSsd) {
  auto remote = std::make_shared<FakeRemote>();
  auto ssd = std::make_shared<FakeSsd>();
  ssd->committed = 2;
  // A peer with a prefix of 0 and the node itself are both no candidates, so the SSD gets its
  // turn.
  remote->reply = std::vector<NodePrefix>{{"a:1", 0}, {"me:1", 4}};
  EXPECT_EQ(run(input("r", 0, 4), PrefetchTaskDeps{state_, RdmaFetch(remote), ssd, 8, nullptr}).tier,
            PrefetchTier::kSsd);
  remote->reply = std::unexpected(std::string("unavailable"));
  common::testing_support::LogCapture logs;
  const auto result = run(input("r", 0, 4), PrefetchTaskDeps{state_, RdmaFetch(remote), ssd, 8, nullptr});
  // A failed query does not fail the task: it is logged with its reason and the SSD serves its two
  // committed blocks.
  EXPECT_NE(logs.text().find("MetaServer query failed for remote fetch: unavailable"), std::string::npos);
  EXPECT_EQ(result.tier, PrefetchTier::kSsd);
  EXPECT_EQ(result.ready.size(), 2u);
}

// An instance without a layout (slots missing) cannot load what a peer sends:
// no peer is asked, the SSD tier still serves.
TEST_F(PrefetchTest, AQueryWithoutALayoutNeverAsksThePeers) {
  auto remote = std::make_shared<FakeRemote>();
  remote->reply = std::vector<NodePrefix>{{"a:1", 4}};
  auto ssd = std::make_shared<FakeSsd>();
  ssd->committed = 4;
  PrefetchTaskInput without = input("r", 0, 4);
  without.layout = nullptr;
  // Passed as a copy, because the same input is used again below with another request id.
  const auto result = run(without, PrefetchTaskDeps{state_, RdmaFetch(remote), ssd, 8, nullptr});
  EXPECT_EQ(result.tier, PrefetchTier::kSsd);
  EXPECT_EQ(remote->asked_hashes, 0u);
  EXPECT_TRUE(remote->fetched_from.empty());

  PrefetchScheduler remote_only(runtime_, nullptr, RdmaFetch(remote), 8, metrics_.core());
  without.req_id = "s";
  // With the remote tier alone, a missing layout leaves no tier and no task starts; the same
  // scheduler accepts an input that has a layout.
  EXPECT_FALSE(remote_only.start_prefetch_task(without)) << "no tier is usable for it";
  EXPECT_TRUE(remote_only.start_prefetch_task(input("t", 0, 4)));
  const PrefetchTaskResult with = remote_only.state()->task_entry("t")->task.join_blocking().value();
  EXPECT_EQ(with.tier, PrefetchTier::kRdma);
}

TEST_F(PrefetchTest, SsdBackpressure) {
  auto ssd = std::make_shared<FakeSsd>();
  ssd->committed = 10;
  // Five blocks in flight under a limit of 8 leave room for 3. Of the 10 committed blocks 3 are
  // submitted and the other 7 count as backpressure.
  state_->set_prefetching_blocks(5);
  const auto result = run(input("r", 0, 10), PrefetchTaskDeps{state_, std::nullopt, ssd, 8, nullptr});
  EXPECT_EQ(ssd->submitted, 3u);
  EXPECT_EQ(result.loading, 3u);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_backpressure_blocks"), 7);
  EXPECT_EQ(state_->prefetching_blocks(), 5u);  // the reservation went back

  // At the limit nothing is submitted, and all 10 blocks join the counter: 7 + 10 = 17.
  state_->set_prefetching_blocks(8);
  const auto full = run(input("r", 0, 10), PrefetchTaskDeps{state_, std::nullopt, ssd, 8, nullptr});
  EXPECT_EQ(full.tier, PrefetchTier::kNone);
  EXPECT_EQ(metrics_.sum("nimbra_ssd_prefetch_backpressure_blocks"), 17);

  // Overwritten between count and submit: fewer asked, whole reservation back.
  state_->set_prefetching_blocks(0);
  // The room is now 8, but the store accepts one block. loading follows the store's number, while
  // the in-flight count must return to 0, not to 7.
  ssd->still_committed = 1;
  const auto partial = run(input("r", 0, 10), PrefetchTaskDeps{state_, std::nullopt, ssd, 8, nullptr});
  EXPECT_EQ(partial.loading, 1u);
  EXPECT_EQ(state_->prefetching_blocks(), 0u);
  // A closed completion channel: tier SSD, nothing fetched.
  ssd->still_committed = UINT64_MAX;
  // The store accepts the keys but drops its sender. The task must end rather than wait, and it
  // keeps the SSD tier with an empty result.
  ssd->answer = false;
  const auto closed = run(input("r", 0, 4), PrefetchTaskDeps{state_, std::nullopt, ssd, 8, nullptr});
  EXPECT_EQ(closed.tier, PrefetchTier::kSsd);
  EXPECT_TRUE(closed.fetched.empty());
}

TEST_F(PrefetchTest, SchedulerStartsOneTaskPerRequest) {
  auto ssd = std::make_shared<FakeSsd>();
  ssd->committed = 1;
  // The scheduler's clock reads this variable by reference, so the test moves time by hand. It is
  // declared before the schedulers because it must outlive them.
  PrefetchClock::time_point now{};
  PrefetchScheduler scheduler(runtime_, ssd, std::nullopt, 8, metrics_.core(), [&] { return now; });
  EXPECT_FALSE(scheduler.start_prefetch_task(input("r", 2, 0)));  // nothing missing
  EXPECT_TRUE(scheduler.start_prefetch_task(input("r", 0, 2)));
  EXPECT_TRUE(scheduler.start_prefetch_task(input("r", 0, 2)));  // the same id: no second task
  EXPECT_EQ(scheduler.state()->task_count(), 1u);
  std::optional<PrefetchTaskEntry> finished;
  // Without this wait the poll below could come while the task is still running, and the expected
  // kFinished would depend on timing.
  scheduler.state()->task_entry("r")->task.join_blocking().value();  // wait for its end
  // (the result was taken above; poll still removes the finished entry)
  EXPECT_EQ(scheduler.poll("r", finished), PrefetchScheduler::Poll::kFinished);
  // The first poll removed the entry, so the second finds none.
  EXPECT_EQ(scheduler.poll("r", finished), PrefetchScheduler::Poll::kNone);

  PrefetchScheduler no_tiers(runtime_, nullptr, std::nullopt, 8, metrics_.core());
  EXPECT_FALSE(no_tiers.start_prefetch_task(input("r", 0, 2)));
  PrefetchScheduler remote_only(runtime_, nullptr, RdmaFetch(std::make_shared<FakeRemote>()), 8, metrics_.core(),
                                [&] { return now; });
  // The mark rules out the remote tier for this request id; with no SSD tier beside it, nothing is
  // left to start.
  remote_only.mark_failed_remote("r");
  EXPECT_FALSE(remote_only.start_prefetch_task(input("r", 0, 2)));

  // Ages: exactly the age old is removed.
  EXPECT_TRUE(scheduler.start_prefetch_task(input("s", 0, 2)));
  // The entry and the mark are made at the same clock time, so both are exactly 300 s old after
  // the step. The first pass removes the entry and spares the mark, whose limit is 301 s; the
  // second, with 300 s, removes the mark.
  scheduler.mark_failed_remote("s");
  now += 300s;
  EXPECT_EQ(scheduler.gc_stale_entries(300s, 301s), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(scheduler.gc_stale_entries(300s, 300s), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
}

TEST_F(PrefetchTest, AnSsdPrefetchStartedInsideATaskRuns) {
  // The query path starts tasks from inside a task while holding the
  // scheduler's lock; the new task's SSD reservation takes that lock too and
  // must not wait on its own spawner.
  auto ssd = std::make_shared<FakeSsd>();
  ssd->committed = 2;
  PrefetchScheduler scheduler(runtime_, ssd, std::nullopt, 8, metrics_.core());
  // Runs on its own thread so that this one can put a time limit on the wait.
  auto started = std::async(std::launch::async, [&] {
    return runtime_.block_on(
        [&]() -> asio::awaitable<bool> { co_return scheduler.start_prefetch_task(input("r", 0, 3)); });
  });
  if (started.wait_for(60s) != std::future_status::ready) {
    // Leaving through _Exit also skips the destructor of started, which would wait for the stuck
    // thread as well.
    std::fputs("start_prefetch_task inside a task never returned (deadlock)\n", stderr);
    std::_Exit(1);  // the stuck worker would hang the runtime's destructor
  }
  EXPECT_TRUE(started.get());
  const PrefetchTaskResult result = scheduler.state()->task_entry("r")->task.join_blocking().value();
  EXPECT_EQ(result.tier, PrefetchTier::kSsd);
  // Three keys are missing and two are committed: two are submitted and become ready, one stays
  // missing.
  EXPECT_EQ(ssd->submitted, 2u);
  EXPECT_EQ(result.ready.size(), 2u);
  EXPECT_EQ(result.missing, 1u);
  EXPECT_EQ(scheduler.state()->prefetching_blocks(), 0u);  // the reservation went back
}

}  // namespace
}  // namespace nimbra::core
