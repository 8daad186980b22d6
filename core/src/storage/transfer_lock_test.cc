/*
 * Checks that a transfer lock session keeps block memory alive from lock_blocks until release or
 * gc_expired. The tests watch this from outside, through the allocator's used bytes, the active
 * gauge, the timeout counter and captured log text. Time is a fixture member that each test
 * advances by hand, so ages are exact and nothing sleeps. A last test covers the text form of
 * durations and the ids themselves.
 */
#include "core/src/storage/transfer_lock.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"
#include "core/src/storage/session_id.h"

namespace nimbra::core {
namespace {

using namespace std::chrono_literals;
using common::testing_support::LogCapture;

class TransferLockTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ through `this`, so adding to now_ moves the manager's time.
  TransferLockTest()
      : locks_(120s, metrics_.core(), [this] { return now_; }) {
    auto allocator = PinnedAllocator::new_global(1 << 20, 1, {}, source_);
    allocator_.emplace(std::move(*allocator));
  }
  // Builds a one-slot block over its own 4096-byte allocation. The segment holds the allocation,
  // so the bytes count as used until the last reference to the block goes.
  CacheEntry block(std::uint8_t h) {
    auto alloc = allocator_->allocate(4096, common::numa::NumaNode::UNKNOWN);
    auto raw = std::make_shared<const RawBlock>(std::vector<Segment>{Segment::cut(alloc, alloc->ptr(), 4096)});
    return {common::BlockKey{"ns", {h}},
            std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, std::vector<RawBlockRef>{raw})};
  }

  // Members are initialised in declaration order: metrics_ must come before locks_, whose
  // constructor takes metrics_.core().
  testing_support::TestMetrics metrics_;
  TransferLockManager::Clock::time_point now_{};
  TransferLockManager locks_;
  // Declared before allocator_, so it is destroyed after the allocator that was built on it.
  HostMemorySource source_;
  std::optional<PinnedAllocator> allocator_;
};

TEST_F(TransferLockTest, SessionsHoldBlocksUntilReleased) {
  std::vector<CacheEntry> blocks{block(1), block(2)};
  const std::string id = locks_.lock_blocks("peer-a", blocks);
  // The fixed 4 is the UUID version, and [89ab] is the variant digit.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(metrics_.sum("nimbra_transfer_lock_active"), 2);
  // The cache (here: the caller) lets go; the session keeps the memory.
  blocks.clear();
  // Two blocks of 4096 bytes.
  EXPECT_EQ(allocator_->usage().used, 8192u);
  {
    LogCapture logs;
    EXPECT_EQ(locks_.release(id), 2u);
    // The second release finds nothing. Counting exactly one log line also shows that the first
    // release logged none.
    EXPECT_EQ(locks_.release(id), 0u);
    EXPECT_EQ(common::testing_support::count_of(logs.text(), "Transfer lock release: session not found: " + id), 1);
  }
  EXPECT_EQ(allocator_->usage().used, 0u);  // the session was the last holder
  EXPECT_EQ(metrics_.sum("nimbra_transfer_lock_active"), 0);

  LogCapture logs;
  // Releasing a session without blocks returns 0, as an unknown id does; only the missing log line
  // tells the two apart.
  const std::string empty = locks_.lock_blocks("peer-b", {});
  EXPECT_NE(empty, id);
  EXPECT_EQ(locks_.release(empty), 0u);
  EXPECT_EQ(logs.text().find("not found"), std::string::npos);
}

// A peer chooses the id it releases: an unknown one is named clipped.
TEST_F(TransferLockTest, AnUnknownIdIsLoggedClipped) {
  const std::string huge(4u << 20, 'x');
  LogCapture logs;
  EXPECT_EQ(locks_.release(huge), 0u);
  const std::string text = logs.text();
  EXPECT_EQ(common::testing_support::count_of(text, "Transfer lock release: session not found: xxx"), 1) << text;
  EXPECT_LT(text.size(), 1024u);
}

// A peer chooses its requester id: the session keeps only the id's bounded
// echo (the expiry line shows what the session kept), and a newline in it
// starts no line of its own.
TEST_F(TransferLockTest, ASessionKeepsTheBoundedEchoOfAHugeRequester) {
  const std::string huge = "peer\n2024-01-01T00:00:00Z ERROR forged " + std::string(4u << 20, 'r');
  const std::string id = locks_.lock_blocks(huge, {block(1)});
  now_ += 121s;
  LogCapture logs;
  EXPECT_EQ(locks_.gc_expired(), 1u);
  const std::string text = logs.text();
  // The escaped prefix is 40 characters long (the newline became two), so 216 r's fill the echo to
  // 256. The byte count in the suffix is that of the original id.
  const std::string kept = "peer\\n2024-01-01T00:00:00Z ERROR forged " + std::string(256 - 40, 'r') +
                           fmt::format("…(truncated, {} bytes)", huge.size());
  EXPECT_NE(text.find("Transfer lock expired: session=" + id + " requester=" + kept + " blocks=1 age=121s"),
            std::string::npos)
      << text;
  EXPECT_EQ(common::testing_support::count_of(text, "\n"), 1) << text;
  EXPECT_LT(text.size(), 1024u);
}

TEST_F(TransferLockTest, ExpiresOnlyPastTheTimeout) {
  const std::string old_id = locks_.lock_blocks("peer-a", {block(1), block(2), block(3)});
  now_ += 60s;
  const std::string young_id = locks_.lock_blocks("peer-b", {block(4)});
  now_ += 60s;  // the first session is exactly 120 s old
  {
    LogCapture logs;
    // An age equal to the timeout does not expire: 120 s is not past 120 s.
    EXPECT_EQ(locks_.gc_expired(), 0u);
    EXPECT_EQ(logs.text(), "");
  }
  EXPECT_EQ(metrics_.sum("nimbra_transfer_lock_timeouts_total"), 0);
  // The ages are now 121.5 s and 61.5 s, so only the first session goes.
  now_ += 1500ms;
  {
    LogCapture logs;
    EXPECT_EQ(locks_.gc_expired(), 1u);
    const std::string text = logs.text();
    EXPECT_NE(text.find("Transfer lock expired: session=" + old_id + " requester=peer-a blocks=3 age=121.5s"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(metrics_.sum("nimbra_transfer_lock_active"), 1);
  // Timeouts count sessions, not blocks: three blocks expired, yet the counter is 1.
  EXPECT_EQ(metrics_.sum("nimbra_transfer_lock_timeouts_total"), 1);
  EXPECT_EQ(locks_.session_count(), 1u);
  EXPECT_EQ(locks_.release(young_id), 1u);
  EXPECT_EQ(allocator_->usage().used, 0u);
}

TEST(SessionId, DurationText) {
  EXPECT_EQ(duration_seconds_text(120s), "120s");
  EXPECT_EQ(duration_seconds_text(1500ms), "1.5s");
  // Nanoseconds are kept without rounding, while trailing zeros are dropped, as in 1.5s.
  EXPECT_EQ(duration_seconds_text(120s + 1ns), "120.000000001s");
  EXPECT_EQ(duration_seconds_text(0s), "0s");
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
  EXPECT_EQ(new_uuid_v4().size(), 36u);
}

}  // namespace
}  // namespace nimbra::core
