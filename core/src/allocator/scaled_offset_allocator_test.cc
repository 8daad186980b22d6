/*
 * Checks the byte-to-unit arithmetic of ScaledOffsetAllocator on small regions: rounding requests
 * up, rounding capacity down, and the line between an error and a plain refusal. Results are
 * unwrapped twice, first the expected, then the optional inside it.
 */
#include "core/src/allocator/scaled_offset_allocator.h"

#include <gtest/gtest.h>

namespace nimbra::core {
namespace {

TEST(ScaledOffsetAllocator, RoundsRequestsUpToWholeUnits) {
  auto a = ScaledOffsetAllocator::create(512 * 8, 512);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->max_units(), 8u);
  const auto one_byte = a->allocate(1);
  ASSERT_TRUE(one_byte.has_value() && one_byte->has_value());
  EXPECT_EQ((*one_byte)->size, 512u);
  EXPECT_EQ((*one_byte)->offset, 0u);
  // One byte more than a unit takes two units. With the first request that uses 3 of 8 units and
  // leaves 5.
  const auto next = a->allocate(513);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->size, 1024u);
  EXPECT_EQ((*next)->offset, 512u);
  EXPECT_EQ(a->largest_free_bytes(), 5u * 512);
  // Exactly the largest free region succeeds; one byte more does not.
  EXPECT_FALSE(a->allocate(5 * 512 + 1)->has_value());
  EXPECT_TRUE(a->allocate(5 * 512)->has_value());
  EXPECT_TRUE(a->free((*one_byte)->handle));
}

TEST(ScaledOffsetAllocator, TailBeyondWholeUnitsIsUnused) {
  // 2047 bytes hold three units of 512, and the last 511 bytes are never handed out.
  auto a = ScaledOffsetAllocator::create(512 * 3 + 511, 512);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->max_units(), 3u);
  EXPECT_EQ(a->largest_free_bytes(), 1536u);
}

TEST(ScaledOffsetAllocator, ErrorsAndTheirTexts) {
  struct Case {
    std::expected<ScaledOffsetAllocator, AllocatorError> created;
    std::string text;
  };
  // 512 << 32 bytes in units of 512 are 2^32 units, one more than 32 bits can count.
  Case cases[] = {
      {ScaledOffsetAllocator::create(4096, 0), "unit size must be greater than zero"},
      {ScaledOffsetAllocator::create(512ull << 32, 512),
       "capacity 2199023255552 bytes with unit 512 overflows u32 backing allocator"},
  };
  // Taken by reference because a Case holds a move-only allocator.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(c.created.has_value());
    EXPECT_EQ(c.created.error().display_text(), c.text);
  }
  auto a = ScaledOffsetAllocator::create(4096, 512);
  ASSERT_TRUE(a.has_value());
  const auto too_big = a->allocate(512ull << 32);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), AllocatorError::request_overflow(512ull << 32, 512));
  EXPECT_EQ(too_big.error().display_text(),
            "request 2199023255552 bytes with unit 512 overflows u32 backing allocator");
  // The largest unit count that fits is a plain "no room".
  const auto no_room = a->allocate(512ull * UINT32_MAX);
  // 2^32 - 1 units pass the overflow check, but the region has only 8, so the expected holds an
  // empty optional.
  ASSERT_TRUE(no_room.has_value());
  EXPECT_FALSE(no_room->has_value());
}

}  // namespace
}  // namespace nimbra::core
