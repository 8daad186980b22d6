/*
 * Exercises the registry through its public methods: token numbering and ownership, the conditions
 * and order of the NUMA rotation, and the rotation under concurrent callers. Each test builds a
 * registry of its own, so tokens and counters start afresh.
 */
#include "server/src/session/session_registry.h"

#include <cstdint>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::server::session {
namespace {

using common::numa::NumaNode;

const std::vector<NumaNode> kTwoNodes = {NumaNode(0), NumaNode(1)};

// Reduces a hint to its plain node number, so results can be compared with integers or nullopt. A
// successful call advances the rotation, so the number of calls matters in the tests below.
std::optional<std::uint32_t> hint_node(SessionRegistry& sessions, const std::string& id, std::uint64_t tp_rank,
                                       std::uint64_t pp_rank, const std::vector<NumaNode>& candidates) {
  auto hint = sessions.next_save_numa_hint(id, tp_rank, pp_rank, candidates);
  if (!hint) return std::nullopt;
  return hint->node.value();
}

TEST(SessionRegistry, TokensCountSessionCallsAndOnlyTheCurrentOneTakesTheEntry) {
  SessionRegistry sessions;
  const std::uint64_t first = sessions.install("w0", "ns", 2, 2);
  const std::uint64_t other = sessions.install("w1", "ns", 1, 1);
  // Replacing w0 uses up a token but adds no entry: three installs leave two sessions.
  const std::uint64_t second = sessions.install("w0", "ns", 2, 2);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(other, 2u);
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(sessions.size(), 2u);

  // The older stream closes: superseded, the entry stays.
  EXPECT_FALSE(sessions.take("w0", first));
  EXPECT_EQ(sessions.token_of("w0"), second);
  // The newer one closes: cleanup; a repeat finds nothing.
  EXPECT_TRUE(sessions.take("w0", second));
  EXPECT_FALSE(sessions.take("w0", second));
  EXPECT_FALSE(sessions.take("unknown", 1));
  EXPECT_EQ(sessions.size(), 1u);
}

// Closing in the reverse order: once the newer token has removed the entry, the older one finds
// nothing, and the replaced entry does not come back.
TEST(SessionRegistry, NewerClosedFirstLeavesTheOlderWithNothingToTake) {
  SessionRegistry sessions;
  const std::uint64_t older = sessions.install("w0", "ns", 2, 2);
  const std::uint64_t newer = sessions.install("w0", "ns", 2, 2);
  EXPECT_TRUE(sessions.take("w0", newer));
  EXPECT_FALSE(sessions.take("w0", older));
}

TEST(SessionRegistry, SaveNumaRotationAppliesOnlyWhereItShould) {
  SessionRegistry sessions;
  sessions.install("tp4", "ns", 4, 4);
  sessions.install("tp1", "ns", 1, 1);

  // Candidates in turn, one count per pp_rank.
  std::vector<std::optional<std::uint32_t>> pp0, pp1;
  for (int i = 0; i < 4; ++i) pp0.push_back(hint_node(sessions, "tp4", 0, 0, kTwoNodes));
  pp1.push_back(hint_node(sessions, "tp4", 0, 1, kTwoNodes));
  EXPECT_EQ(pp0, (std::vector<std::optional<std::uint32_t>>{0u, 1u, 0u, 1u}));
  EXPECT_EQ(pp1, (std::vector<std::optional<std::uint32_t>>{0u}));
  // The fifth hint for this rank pair, which moves its counter to 5; the refused calls below leave
  // it there.
  auto hint = sessions.next_save_numa_hint("tp4", 0, 0, kTwoNodes);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->session_tp_size, 4u);

  EXPECT_EQ(hint_node(sessions, "tp4", 1, 0, kTwoNodes), std::nullopt);         // tp_rank 1
  EXPECT_EQ(hint_node(sessions, "tp1", 0, 0, kTwoNodes), std::nullopt);         // session tp_size 1
  EXPECT_EQ(hint_node(sessions, "tp4", 0, 0, {NumaNode(3)}), std::nullopt);     // one candidate
  EXPECT_EQ(hint_node(sessions, "missing", 0, 0, kTwoNodes), std::nullopt);     // no session

  // A new session of the instance starts again at the first candidate.
  sessions.install("tp4", "ns", 4, 4);
  // Without the reset the counter of 5 would give 5 % 2 = 1, so node 0 here shows that the new
  // session began with empty counters.
  EXPECT_EQ(hint_node(sessions, "tp4", 0, 0, kTwoNodes), 0u);
  EXPECT_EQ(hint_node(sessions, "tp4", 0, 0, kTwoNodes), 1u);
}

TEST(SessionRegistry, ConcurrentSavesOfOneGroupGetDistinctTurns) {
  SessionRegistry sessions;
  sessions.install("w", "ns", 2, 2);
  const std::vector<NumaNode> nodes = {NumaNode(0), NumaNode(1), NumaNode(2)};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // Sized before the threads start, so the outer vector does not reallocate, and each thread
  // appends to its own inner list without a lock.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  {
    // The jthreads join when this block ends, so the lists are complete before they are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) seen[t].push_back(*hint_node(sessions, "w", 0, 0, nodes));
      });
    }
  }
  std::vector<int> per_node(3, 0);
  for (const auto& list : seen) {
    // A count taken twice or skipped could tip the balance: 4 threads times 300 calls should use
    // counts 0 to 1199, which is 400 full turns of the three nodes.
    for (std::uint32_t node : list) ++per_node[node];
  }
  // 1200 distinct counter values spread exactly evenly over three nodes.
  EXPECT_EQ(per_node, (std::vector<int>{400, 400, 400}));
}

}  // namespace
}  // namespace nimbra::server::session
