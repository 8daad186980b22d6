/*
 * Checks what a peer is told about cached blocks and how large such an answer may become. The
 * first two tests run the conversion helpers over small tables and compare the resulting fields.
 * The two TransferReplySize tests fill real protobuf messages with the widest values and hold
 * their encoded length against the bounds in transfer_reply_size.h. Both draw on widest_reply_head
 * and widest_slot, so a field added to those messages has to be added there too, or the bounds are
 * tested against too small a reply.
 */
#include "server/src/service/peer_transfer.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/block/sealed_block.h"
#include "core/src/storage/transfer_reply_size.h"
#include "server/src/service/status_mapping.h"

namespace nimbra::server::service {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(LockTimeoutSecs, WholeSecondsSaturatingAtTheThirtyTwoBitMaximum) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    const char* name;
    nanoseconds timeout;
    std::uint32_t want;
  };
  // The row one past the maximum widens to 64 bits before adding 1, since the sum would wrap to 0
  // in 32 bits. The last row is about 9.2 billion seconds, roughly twice what 32 bits hold.
  const Row rows[] = {
      {"default", seconds(120), 120},
      {"fraction dropped", std::chrono::milliseconds(1900), 1},
      {"zero", nanoseconds(0), 0},
      {"negative", seconds(-5), 0},
      {"largest that fits", seconds(kMax), kMax},
      {"one past it", seconds(std::int64_t{kMax} + 1), kMax},
      {"far past it", nanoseconds::max(), kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lock_timeout_secs(row.timeout), row.want);
  }
}

// The segments point into memory the calling test owns, so its buffer has to outlive the slot.
core::RawBlockRef split_slot(std::byte* k, std::uint64_t k_len, std::byte* v, std::uint64_t v_len) {
  return std::make_shared<core::RawBlock>(core::Segment{k, 0, nullptr, k_len}, core::Segment{v, 0, nullptr, v_len});
}

core::RawBlockRef contiguous_slot(std::byte* p, std::uint64_t len) {
  return std::make_shared<core::RawBlock>(core::Segment{p, 0, nullptr, len});
}

std::uint64_t address(const std::byte* p) { return reinterpret_cast<std::uint64_t>(p); }

TEST(BuildTransferBlockInfo, DescribesEverySlotWithItsSegmentsAndNode) {
  std::vector<std::byte> memory(64 << 10);
  std::byte* base = memory.data();
  const std::vector<std::uint8_t> hash = {1, 2, 3};
  struct Row {
    const char* name;
    std::vector<std::int32_t> slot_numa;
    std::vector<std::uint32_t> want_nodes;
  };
  // The nodes 1 and 0 differ from the slot indexes 0 and 1, so a record that sent the index
  // instead would fail.
  const Row rows[] = {
      {"sealed from a save", {1, 0}, {1, 0}},
      {"rebuilt from SSD or a peer", {}, {4294967295u, 4294967295u}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The split slot has its K at offset 0 and its V at 32768, and the contiguous slot starts at
    // 8192, so no ranges overlap. The lengths 4096 and 4000 differ, so swapped K and V fields
    // would be noticed.
    auto block = std::make_shared<core::SealedBlock>(
        row.slot_numa, std::vector<core::RawBlockRef>{split_slot(base, 4096, base + 32768, 4000),
                                                      contiguous_slot(base + 8192, 8192)});
    const TransferBlockInfo info = build_transfer_block_info(core::CacheEntry{common::BlockKey{"ns", hash}, block});
    EXPECT_EQ(info.block_hash(), std::string("\x01\x02\x03", 3));
    ASSERT_EQ(info.slots_size(), 2);
    EXPECT_EQ(info.slots(0).k_ptr(), address(base));
    EXPECT_EQ(info.slots(0).k_size(), 4096u);
    EXPECT_EQ(info.slots(0).v_ptr(), address(base + 32768));
    EXPECT_EQ(info.slots(0).v_size(), 4000u);
    EXPECT_EQ(info.slots(1).k_ptr(), address(base + 8192));
    EXPECT_EQ(info.slots(1).k_size(), 8192u);
    // A contiguous slot has no V segment of its own, and its whole length is reported as K.
    EXPECT_EQ(info.slots(1).v_ptr(), 0u);
    EXPECT_EQ(info.slots(1).v_size(), 0u);
    EXPECT_EQ(info.slots(0).numa_node(), row.want_nodes[0]);
    EXPECT_EQ(info.slots(1).numa_node(), row.want_nodes[1]);
  }
}

// A reply's status, session id and lock time, each at its widest.
QueryBlocksForTransferResponse widest_reply_head() {
  QueryBlocksForTransferResponse reply;
  *reply.mutable_status() = ok_response_status();
  reply.set_transfer_session_id(std::string(36, 'f'));
  reply.set_lock_timeout_secs(std::numeric_limits<std::uint32_t>::max());
  return reply;
}

// A slot whose every field takes its widest encoding.
TransferSlotInfo widest_slot() {
  // As varints with one-byte tags, the four 64-bit fields take 11 bytes each and the node 6, which
  // makes 50. The slot's own tag and length add 2, giving the 52 bytes per slot used in the limit
  // table below.
  constexpr std::uint64_t kWidest = std::numeric_limits<std::uint64_t>::max();
  TransferSlotInfo slot;
  slot.set_k_ptr(kWidest);
  slot.set_k_size(kWidest);
  slot.set_v_ptr(kWidest);
  slot.set_v_size(kWidest);
  slot.set_numa_node(std::numeric_limits<std::uint32_t>::max());
  return slot;
}

// The serving side fills a reply by transfer_block_record_bound: every
// block, at its widest, encodes within it, and the rest of the reply within
// the room kept for it (a repeated field encodes as the sum of its records),
// so a reply so filled encodes within the message limit.
TEST(TransferReplySize, RepliesEncodeWithinTheirBounds) {
  EXPECT_LE(widest_reply_head().ByteSizeLong(), core::kTransferReplyOverhead);

  struct Row {
    const char* name;
    std::size_t hash_len;
    int slots;
  };
  const Row rows[] = {
      {"no slots", 0, 0},
      {"a 16-byte hash, 64 layers", 16, 64},
      {"a 32-byte hash, 80 layers", 32, 80},
      {"a long hash", 1 << 20, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TransferSlotInfo slot = widest_slot();
    QueryBlocksForTransferResponse reply;
    TransferBlockInfo* block = reply.add_blocks();
    block->set_block_hash(std::string(row.hash_len, '\xff'));
    for (int i = 0; i < row.slots; ++i) *block->add_slots() = slot;
    // The reply holds nothing but this block, so its size is that of the whole block record,
    // including the tag and length around it.
    EXPECT_LE(reply.ByteSizeLong(), core::transfer_block_record_bound(row.hash_len, row.slots));
  }
}

// What a fetching server accepts as the answer to one request: the longest
// reply an honest peer can give to it (every block asked, at its widest, of
// the fetcher's slot count), never more than a server may send. Each reply so
// built encodes within the limit.
TEST(TransferReplySize, TheFetcherAcceptsTheLongestHonestAnswerAndNoMore) {
  constexpr std::size_t kCap = core::kEngineMessageLimit;
  constexpr std::size_t kOverhead = core::kTransferReplyOverhead;
  struct Row {
    const char* name;
    std::size_t blocks;
    std::size_t hash_len;
    std::size_t slots;
    std::size_t want;
  };
  // The expected limit is 12 bytes, the hash and 52 per slot for each block, plus the overhead.
  // One block with a 16-byte hash and 4 slots gives 12 + 16 + 208 = 236. At 3,700 blocks of 64
  // slots it is 3,700 * 3,356 = 12,417,200. The capped rows go past the message limit: kCap / 52 +
  // 1 slots exceed it by their slot bytes alone.
  const Row rows[] = {
      {"nothing asked", 0, 16, 4, kOverhead},
      {"one block", 1, 16, 4, 12 + 16 + 4 * 52 + kOverhead},
      {"64 layers x 3,700 blocks", 3700, 16, 64, 3700 * (12 + 16 + 64 * 52) + kOverhead},
      {"many slots", 2, 32, 10000, 2 * (12 + 32 + 10000 * 52) + kOverhead},
      {"long hashes", 3, 1 << 20, 2, 3 * (12 + (1 << 20) + 2 * 52) + kOverhead},
      {"the cap: more blocks than one reply describes", 40000, 16, 80, kCap},
      {"the cap: one block of more slots than any reply carries", 1, 16, kCap / 52 + 1, kCap},
      {"the cap: no product overflows", std::numeric_limits<std::size_t>::max(), 16,
       std::numeric_limits<std::size_t>::max() / 2, kCap},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The product would wrap in the test itself for the row with the largest block count, so the
    // cap stands in for it there.
    const std::size_t hash_bytes = row.blocks > kCap ? kCap : row.blocks * row.hash_len;
    const std::size_t limit = core::transfer_reply_receive_limit(row.blocks, hash_bytes, row.slots);
    EXPECT_EQ(limit, row.want);
    // Capped rows are checked by the number alone, as their replies would be over the limit or
    // impossible to build.
    if (limit == kCap) continue;
    // Starting from the widest head uses up the overhead part as well, so the comparison covers a
    // complete reply.
    QueryBlocksForTransferResponse reply = widest_reply_head();
    const TransferSlotInfo slot = widest_slot();
    for (std::size_t b = 0; b < row.blocks; ++b) {
      TransferBlockInfo* block = reply.add_blocks();
      block->set_block_hash(std::string(row.hash_len, '\xff'));
      for (std::size_t i = 0; i < row.slots; ++i) *block->add_slots() = slot;
    }
    EXPECT_LE(reply.ByteSizeLong(), limit);
  }
}

}  // namespace
}  // namespace nimbra::server::service
