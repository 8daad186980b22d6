#include "core/src/lib/kv_cache_registration.h"

#include <gtest/gtest.h>

namespace nimbra::core {
namespace {

TEST(KVCacheRegistration, PlainLayout) {
  // 10 blocks of K and V segments of 4096 bytes, V 40960 bytes after K.
  const auto r = KVCacheRegistration::create(0x1000, 81920, 10, 4096, 40960, 2);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->block_stride_bytes, 4096u);
  EXPECT_EQ(r->block_size_bytes, 8192u);
  EXPECT_EQ(r->host_segment_bytes, 4096u);
  EXPECT_EQ(r->host_block_bytes, 8192u);
}

TEST(KVCacheRegistration, ChecksInOrder) {
  struct Case {
    std::uint64_t ptr, size, blocks, bpb, kv, segments;
    const char* error;  // null: accepted
  } cases[] = {
      {0, 0, 0, 0, 0, 0, "data_ptr must not be null"},
      {1, 0, 0, 0, 0, 0, "size_bytes must be > 0"},
      {1, 100, 0, 10, 0, 1, "bytes_per_block, num_blocks, and segments must be non-zero"},
      {1, 100, 1, 10, 0, 0, "bytes_per_block, num_blocks, and segments must be non-zero"},
      {1, 100, 1, 10, 0, 2, "kv_stride_bytes must be > 0 when segments > 1"},
      {1, 100, 1, 10, 0, 1, nullptr},  // one segment needs no K-to-V stride
      {1, 100, 1, 1ull << 63, 1, 2, "block_size_bytes overflow"},
      {1, UINT64_MAX, UINT64_MAX, 1ull << 32, 1, 1, "memory layout overflow"},
      {1, UINT64_MAX, 2, UINT64_MAX - 10, 0, 1, "memory layout end overflow"},
      {1, 40, 4, 10, 0, 1, nullptr},  // exactly as large as the layout end
      {1, 39, 4, 10, 0, 1, "registered memory too small: need 40 bytes, got 39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    const auto r = KVCacheRegistration::create(c.ptr, c.size, c.blocks, c.bpb, c.kv, c.segments);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // With strides: the last block's V segment must fit too.
  EXPECT_FALSE(KVCacheRegistration::check_layout_bounds(4, 100, 10, 50, 2, 359).has_value());
  EXPECT_TRUE(KVCacheRegistration::check_layout_bounds(4, 100, 10, 50, 2, 360).has_value());
}

}  // namespace
}  // namespace nimbra::core
