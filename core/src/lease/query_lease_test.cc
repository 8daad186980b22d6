// Query leases: ids, use counts, expiry, instance checks, release and the
// sweeper's lifetime.
#include "core/src/lease/query_lease_manager.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"

namespace nimbra::core {
namespace {

using namespace std::chrono_literals;
using Clock = QueryLeaseManager::Clock;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that the function handed to a manager reads the same counter that advance changes,
  // and atomic, because a sweeper may read it from a runtime thread while the test moves it.
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(1'000'000);
  QueryLeaseTable::NowFn fn() const {
    // Captures the shared pointer by value, so the function stays usable even after the
    // ManualClock itself is gone.
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void advance(Clock::duration d) { ticks->fetch_add(d.count()); }
};

// The lease code never looks inside a block, so one built from two empty vectors is enough. Each
// call makes a separate object, which lets a test follow the lifetime of a single block.
SealedBlockRef block() {
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::vector<RawBlockRef>{});
}

TEST(QueryLeaseIdTest, FromBytesAcceptsExactlySixteen) {
  struct Case {
    std::size_t size;
    std::string error;
  };
  // The sizes sit directly on both sides of sixteen, plus zero, which has a message of its own.
  // Passing a std::string goes through the string_view overload, which forwards to the span one.
  for (const Case& c : {Case{0, "query lease id must be non-empty"}, Case{15, "query lease id must be 16 bytes, got 15"},
                        Case{17, "query lease id must be 16 bytes, got 17"}, Case{16, ""}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes(c.size, '\x07');
    auto id = QueryLeaseId::from_bytes(bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->to_byte_string(), bytes);
    } else {
      ASSERT_FALSE(id) << c.size;
      EXPECT_EQ(id.error(), c.error);
    }
  }
}

TEST(QueryLeaseIdTest, RandomIdsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const QueryLeaseId id = QueryLeaseId::new_random();
    // In a version-4 UUID the high half of byte 6 is the version, and the top two bits of byte 8
    // are binary 10, so that byte lies between 0x80 and 0xbf.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    EXPECT_TRUE(seen.insert(id.to_byte_string()).second);
  }
  const std::string text = QueryLeaseId::new_random().to_uuid_text();
  EXPECT_EQ(text.size(), 36u);
  // The text has 32 hex digits and 4 dashes. The version is hex digit 12 counting from zero, and
  // the two dashes before it move it to index 14.
  EXPECT_EQ(text[14], '4');
}

TEST(QueryLeaseManagerTest, UsesAreCountedDownAndTheLastRemovesTheLease) {
  ManualClock clock;
  QueryLeaseManager leases(clock.fn());
  EXPECT_FALSE(leases.sweeper_running());  // no runtime on this thread
  const SealedBlockRef b = block();
  // The same block is listed twice, so the size check on the first consume shows that the whole
  // list comes back, repeats included.
  const QueryLeaseId two = leases.create("i", {b, b}, 2);
  const QueryLeaseId zero = leases.create("i", {b}, 0);

  auto first = leases.consume("i", two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(leases.remaining_uses(two), 1u);
  ASSERT_TRUE(leases.consume("i", two));
  // The second consume took the last use and erased the lease, so this one gets the same refusal
  // as an id that was never issued.
  auto third = leases.consume("i", two);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "query lease is unknown or expired");

  EXPECT_EQ(leases.remaining_uses(zero), 1u);  // 0 uses count as one
  ASSERT_TRUE(leases.consume("i", zero));
  EXPECT_FALSE(leases.consume("i", zero));
  EXPECT_EQ(leases.size(), 0u);
}

TEST(QueryLeaseManagerTest, AnotherInstanceCannotConsumeAndTakesNoUse) {
  ManualClock clock;
  QueryLeaseManager leases(clock.fn());
  const QueryLeaseId id = leases.create("owner", {block()}, 2);
  auto refused = leases.consume("thief", id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "query lease belongs to instance owner, got thief");
  // The owner is compared before the count is touched, so both uses are still there for the real
  // owner.
  EXPECT_EQ(leases.remaining_uses(id), 2u);
}

// A load checks its leases with peek, then takes every use at once: a
// refused consume_all takes none, and concurrent ones never take more uses
// than a lease has.
TEST(QueryLeaseManagerTest, ConsumeAllTakesEveryUseOrNone) {
  ManualClock clock;
  QueryLeaseManager leases(clock.fn());
  const QueryLeaseId two = leases.create("i", {block(), block()}, 2);
  const QueryLeaseId one = leases.create("i", {block()}, 1);
  const QueryLeaseId theirs = leases.create("j", {block()}, 1);
  auto peeked = leases.peek("i", two);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->size(), 2u);
  // peek refuses a foreign instance with the same text as consume, since both use one lookup.
  EXPECT_EQ(leases.peek("j", two).error(), "query lease belongs to instance i, got j");
  struct Case {
    const char* what;
    std::vector<QueryLeaseId> ids;
    std::string error;
  };
  // Each row puts valid leases before the failing one, so a version that took uses while still
  // checking would leave lowered counts behind. In the last row the lease with 1 use is named
  // twice, and the second mention exceeds what it has.
  const Case cases[] = {
      {"an unknown lease last", {two, one, QueryLeaseId::new_random()}, "query lease is unknown or expired"},
      {"another instance's lease", {two, theirs}, "query lease belongs to instance j, got i"},
      {"a lease named more often than it has uses", {two, one, one}, "query lease is unknown or expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = leases.consume_all("i", c.ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // Unchanged counts after each refusal also keep the rows independent, because they share the
    // same leases.
    EXPECT_EQ(leases.remaining_uses(two), 2u);
    EXPECT_EQ(leases.remaining_uses(one), 1u);
  }
  // The order of ids does not matter: one lease goes from 2 to 0 although its mentions are apart,
  // the other from 1 to 0. Of the three leases created, only the one of instance j remains.
  EXPECT_TRUE(leases.consume_all("i", std::vector<QueryLeaseId>{two, one, two}));
  EXPECT_EQ(leases.size(), 1u) << "the last uses end both leases";

  constexpr int kThreads = 8;
  // Three uses against eight threads that want two each: whichever comes first lowers 3 to 1, and
  // the rest find 2 > 1 and are refused. The result is therefore the same for every interleaving.
  const QueryLeaseId contested = leases.create("i", {block()}, 3);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (leases.consume_all("i", std::vector<QueryLeaseId>{contested, contested})) ++taken;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(leases.remaining_uses(contested), 1u);
}

TEST(QueryLeaseManagerTest, LeasesExpireAtTheirInstantAndReleaseTheirBlocks) {
  ManualClock clock;
  QueryLeaseManager leases(clock.fn());
  SealedBlockRef b = block();
  // A weak pointer watches the block without keeping it alive. The strong handle is moved into the
  // lease, so the table is its only lasting owner.
  const std::weak_ptr<const SealedBlock> watch = b;
  const QueryLeaseId id = leases.create("i", {std::move(b)}, 3);
  // One nanosecond before the 600 s are over the lease still works; the consume below takes one of
  // its 3 uses, and the copied handles it returns are dropped at once.
  clock.advance(QueryLeaseManager::kLeaseLifetime - 1ns);
  EXPECT_EQ(leases.remaining_uses(id), 3u);
  EXPECT_TRUE(leases.consume("i", id));
  clock.advance(1ns);  // exactly at the expiry instant
  auto late = leases.consume("i", id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "query lease is unknown or expired");
  // The refused consume swept first, and that sweep dropped the table's handles, although two uses
  // were left.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(leases.release(id));
}

TEST(QueryLeaseManagerTest, ReleaseAndReleaseInstance) {
  ManualClock clock;
  QueryLeaseManager leases(clock.fn());
  const QueryLeaseId a1 = leases.create("a", {block()}, 1);
  const QueryLeaseId a2 = leases.create("a", {block()}, 1);
  const QueryLeaseId b1 = leases.create("b", {block()}, 1);
  EXPECT_TRUE(leases.release(a1));
  EXPECT_FALSE(leases.release(a1));
  EXPECT_FALSE(leases.release(QueryLeaseId::new_random()));
  // The first lease of this instance was released above, so one is left to remove and count.
  EXPECT_EQ(leases.release_instance("a"), 1u);
  EXPECT_FALSE(leases.remaining_uses(a2));
  EXPECT_EQ(leases.remaining_uses(b1), 1u);
}

TEST(QueryLeaseManagerTest, SweeperRunsOnTheRuntimeAndStopsWithTheManager) {
  common::rt::Runtime runtime(common::rt::RuntimeOptions{.worker_threads = 1});
  ManualClock clock;
  // The manager is built inside block_on so that its constructor finds a current runtime and
  // starts the sweeper. It is returned through a unique_ptr because it can be neither copied nor
  // moved.
  auto leases = runtime.block_on([&]() -> asio::awaitable<std::unique_ptr<QueryLeaseManager>> {
    co_return std::make_unique<QueryLeaseManager>(clock.fn());
  });
  EXPECT_TRUE(leases->sweeper_running());
  const QueryLeaseId id = leases->create("i", {block()}, 1);
  clock.advance(QueryLeaseManager::kLeaseLifetime);
  EXPECT_EQ(leases->sweep_expired(), 1u);
  EXPECT_FALSE(leases->remaining_uses(id));
  leases.reset();  // aborts the sweeper; the runtime then shuts down without waiting on it
}

}  // namespace
}  // namespace nimbra::core
