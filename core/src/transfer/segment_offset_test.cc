// segment_offset: every failure is one of its four texts, and the bound is
// the registered memory, not the block count.
#include "core/src/transfer/segment_offset.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbra::core::transfer {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a registration from just the values the cases vary. The data pointer, block count and
// block size are filled in too, but segment_offset reads none of them, so their values cannot
// change a result.
KVCacheRegistration layout(std::uint64_t size, std::uint64_t bytes_per_block,
                           std::uint64_t block_stride, std::uint64_t kv_stride,
                           std::uint64_t segments, std::uint64_t num_blocks = 2) {
  KVCacheRegistration r;
  r.data_ptr = 0x1000;
  r.size_bytes = size;
  r.num_blocks = num_blocks;
  r.bytes_per_block = bytes_per_block;
  r.block_stride_bytes = block_stride;
  r.kv_stride_bytes = kv_stride;
  r.segments = segments;
  r.block_size_bytes = bytes_per_block * segments;
  return r;
}

TEST(SegmentOffsetTest, OffsetsAndErrorTexts) {
  struct Case {
    const char* what;
    KVCacheRegistration r;
    std::uint64_t block;
    std::uint64_t segment;
    std::uint64_t offset;  // expected when `error` is empty
    std::string error;
  };
  // The split-layer row gives 1 x 4096 + 1 x 8192 = 12288, and its end, 16384, equals the size, so
  // it also pins the inclusive limit. In the wrapping row 2 x 2^63 becomes 0, leaving 1 x 16 = 16.
  // In the last row kMax - 8 + 16 is 2^64 + 7, which would look like 7 in 64 bits and pass the
  // check.
  const Case cases[] = {
      {"first block", layout(8192, 4096, 4096, 0, 1), 0, 0, 0, ""},
      {"second block", layout(8192, 4096, 4096, 0, 1), 1, 0, 4096, ""},
      {"V segment of a split layer", layout(16384, 4096, 4096, 8192, 2), 1, 1, 12288, ""},
      {"a block id past num_blocks that still fits the memory",
       layout(3 * 4096, 4096, 4096, 0, 1, /*num_blocks=*/2), 2, 0, 8192, ""},
      {"segment index equal to the count", layout(8192, 4096, 4096, 0, 1), 0, 1, 0,
       "Segment index out of range"},
      {"no segments at all", layout(8192, 4096, 4096, 0, 0), 0, 0, 0,
       "Segment index out of range"},
      {"block past the memory", layout(8192, 4096, 4096, 0, 1), 2, 0, 0,
       "Block 2 segment 0 exceeds registered memory (offset 8192, size 4096, limit 8192)"},
      {"block product overflows", layout(kMax, 1, std::uint64_t{1} << 63, 0, 1), 2, 0, 0,
       "Block offset overflow"},
      {"sum overflows", layout(kMax, 1, 1, 1, 2), kMax, 1, 0, "Combined offset overflow"},
      {"segment product wraps to zero", layout(8192, 16, 16, std::uint64_t{1} << 63, 3), 1, 2,
       16, ""},
      {"end past 2^64 is past the memory, never wrapped into range",
       layout(kMax, 16, 1, 0, 1), kMax - 8, 0, 0,
       fmt::format("Block {} segment 0 exceeds registered memory (offset {}, size 16, limit {})",
                   kMax - 8, kMax - 8, kMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = segment_offset(c.r, c.block, c.segment);
    // An empty error text marks a row that must succeed; the offset column of a failing row is
    // ignored.
    if (c.error.empty()) {
      // ASSERT guards the dereference below it and ends the whole test, so later rows do not run,
      // while a failed EXPECT lets the loop go on.
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.offset) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace nimbra::core::transfer
