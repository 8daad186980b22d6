/*
 * Checks that a batch answers once with the blocks that were read, and that slots group by node.
 * Completion tests drive a BatchContext through a oneshot channel and read the receiver without
 * waiting, since the answer is sent inside the last complete_one call. Blocks are empty and told
 * apart by pointer; use_count shows whether the batch still holds one. The grouping test needs no
 * pool, just requests with made-up slot sizes.
 */
#include "core/src/backing/ssd_prefetch_batch.h"

#include <thread>

#include <gtest/gtest.h>

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using common::numa::NumaNode;
namespace rt = common::rt;

BlockKey key(std::uint8_t n) { return BlockKey{"ns", {n}}; }

SealedBlockRef some_block() {
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::vector<RawBlockRef>{});
}

TEST(BatchContext, AnswersOnceWithTheBlocksReadInCompletionOrder) {
  auto [tx, rx] = rt::oneshot::channel<PrefetchedBlocks>();
  auto ctx = BatchContext::create(3, std::move(tx));
  auto b2 = some_block(), b0 = some_block();
  ctx->complete_one(key(2), b2);
  ctx->complete_one(key(1), nullptr);  // failed: absent from the answer
  // Two of three blocks are done, so the channel must be empty yet still open.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::kEmpty);
  ctx->complete_one(key(0), b0);
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].first, key(2));
  EXPECT_EQ((*answer)[0].second, b2);
  EXPECT_EQ((*answer)[1].first, key(0));
  EXPECT_EQ(ctx->remaining(), 0u);
  // A completion beyond the count changes nothing and keeps no block.
  auto late = some_block();
  ctx->complete_one(key(9), late);
  // complete_one takes the block by value, and its copy is gone on return; a count above 1 would
  // mean the context had stored it.
  EXPECT_EQ(late.use_count(), 1);
}

TEST(BatchContext, RequesterThatStoppedWaitingDropsTheAnswer) {
  auto [tx, rx] = rt::oneshot::channel<PrefetchedBlocks>();
  auto ctx = BatchContext::create(1, std::move(tx));
  { auto gone = std::move(rx); }
  auto block = some_block();
  ctx->complete_one(key(0), block);
  EXPECT_EQ(block.use_count(), 1) << "the unanswered list is dropped";
}

TEST(BatchContext, ConcurrentCompletionsAnswerEveryBlock) {
  constexpr int kThreads = 8, kPerThread = 64;
  auto [tx, rx] = rt::oneshot::channel<PrefetchedBlocks>();
  auto ctx = BatchContext::create(kThreads * kPerThread, std::move(tx));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each key is unique to its thread and turn; even turns succeed, so 8 threads of 64 calls
        // give 512 completions and 256 blocks.
        ctx->complete_one(BlockKey{"ns", {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)}},
                          i % 2 == 0 ? some_block() : nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

PrefetchRequest request_with_nodes(std::uint8_t n, std::vector<std::int32_t> nodes) {
  PrefetchRequest r{key(n), {}};
  // Sizes grow by 512 per slot and restart with each request, so nodes {0, 1, -1} get 512, 1024
  // and 1536, and a size shows which slot position it came from.
  std::uint64_t size = 512;
  for (std::int32_t node : nodes) {
    SlotMeta meta;
    meta.segment_sizes = {size};
    meta.total_size = size;
    meta.numa = node;
    r.entry.slots.push_back(meta);
    size += 512;
  }
  return r;
}

TEST(GroupSlotsByNuma, GroupsFollowRecordedNodesOnlyWhenPoolsArePerNode) {
  const std::vector<PrefetchRequest> requests = {request_with_nodes(0, {0, 1, -1}),
                                                 request_with_nodes(1, {1, 0})};
  using Slot = NumaGroup::Slot;
  {
    auto groups = group_slots_by_numa(true, requests);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].node, NumaNode(0));
    // Request 1 lists node 1 first, so its node 0 slot is slot 1 with 1024 bytes; it joins the
    // group opened by request 0.
    EXPECT_EQ(groups[0].slots, (std::vector<Slot>{{0, 0, 512}, {1, 1, 1024}}));
    EXPECT_EQ(groups[1].node, NumaNode(1));
    EXPECT_EQ(groups[1].slots, (std::vector<Slot>{{0, 1, 1024}, {1, 0, 512}}));
    EXPECT_EQ(groups[2].node, std::nullopt);
    EXPECT_EQ(groups[2].slots, (std::vector<Slot>{{0, 2, 1536}}));
  }
  {
    auto groups = group_slots_by_numa(false, requests);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].node, std::nullopt);
    EXPECT_EQ(groups[0].slots.size(), 5u);
    // Request 0 fills positions 0 to 2, so position 3 is the first slot of request 1.
    EXPECT_EQ(groups[0].slots[3], (Slot{1, 0, 512}));
  }
  EXPECT_TRUE(group_slots_by_numa(true, {}).empty());
}

}  // namespace
}  // namespace nimbra::core::backing
