#include "core/src/allocator/offset_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace nimbra::core {
namespace {

// Reference model: the live runs by offset. The largest gap between them is
// the largest free region an exact, always-merging allocator must report.
struct Model {
  std::uint32_t capacity;
  std::map<std::uint32_t, std::uint32_t> live;  // offset -> units

  std::uint32_t largest_gap() const {
    std::uint32_t largest = 0, cursor = 0;
    for (const auto& [offset, units] : live) {
      largest = std::max(largest, offset - cursor);
      cursor = offset + units;
    }
    return std::max(largest, capacity - cursor);
  }
  std::uint32_t free_units() const {
    std::uint32_t used = 0;
    for (const auto& [offset, units] : live) used += units;
    return capacity - used;
  }
};

void check_against(const OffsetAllocator& a, const Model& m) {
  const auto report = a.storage_report();
  ASSERT_EQ(report.total_free, m.free_units());
  ASSERT_EQ(report.largest_free, m.largest_gap());
}

TEST(OffsetAllocator, RandomTracesKeepTheLargestFreeGuarantee) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint32_t capacity = 1u << 20;
    OffsetAllocator a(capacity, 1'000'000);
    Model m{capacity, {}};
    std::vector<OffsetAllocator::Allocation> handles;
    // Sizes from single units to large runs, exercising exact and
    // log-linear classes and class boundaries.
    std::uniform_int_distribution<std::uint32_t> small(1, 40), large(1, 40'000);
    for (int step = 0; step < 20'000; ++step) {
      const bool do_alloc = handles.empty() || rng() % 100 < 55;
      if (do_alloc) {
        const std::uint32_t units = (rng() % 4 == 0) ? large(rng) : small(rng);
        const auto got = a.allocate(units);
        if (!got) {
          ASSERT_LT(m.largest_gap(), units) << "refused although a region fits";
          continue;
        }
        // Inside the region and not overlapping any live run.
        ASSERT_LE(std::uint64_t{got->offset} + units, capacity);
        auto next = m.live.lower_bound(got->offset);
        if (next != m.live.end()) {
          ASSERT_LE(got->offset + units, next->first);
        }
        if (next != m.live.begin()) {
          auto prev = std::prev(next);
          ASSERT_LE(prev->first + prev->second, got->offset);
        }
        ASSERT_GE(a.allocation_size(*got), units);
        m.live[got->offset] = a.allocation_size(*got);
        handles.push_back(*got);
      } else {
        const std::size_t i = rng() % handles.size();
        ASSERT_TRUE(a.free(handles[i]));
        m.live.erase(handles[i].offset);
        handles[i] = handles.back();
        handles.pop_back();
      }
      if (step % 64 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_against(a, m));
        // The reported largest region can be taken whole, right now.
        const std::uint32_t largest = a.storage_report().largest_free;
        if (largest > 0) {
          const auto whole = a.allocate(largest);
          ASSERT_TRUE(whole.has_value());
          ASSERT_TRUE(a.free(*whole));
        }
      }
    }
    for (const auto& h : handles) ASSERT_TRUE(a.free(h));
    EXPECT_EQ(a.storage_report().largest_free, capacity);
    EXPECT_EQ(a.records_in_use(), 1u);
  }
}

TEST(OffsetAllocator, FreeMergesWithBothNeighbours) {
  OffsetAllocator a(100, 16);
  const auto x = a.allocate(10);
  const auto y = a.allocate(20);
  const auto z = a.allocate(30);
  const auto tail = a.allocate(40);  // leaves no free space
  ASSERT_TRUE(x && y && z && tail);
  EXPECT_EQ(a.storage_report().total_free, 0u);
  ASSERT_TRUE(a.free(*x));
  ASSERT_TRUE(a.free(*z));
  EXPECT_EQ(a.storage_report().largest_free, 30u);
  EXPECT_EQ(a.records_in_use(), 4u);
  ASSERT_TRUE(a.free(*y));  // joins the run below and the run above
  EXPECT_EQ(a.storage_report().largest_free, 60u);
  EXPECT_EQ(a.storage_report().total_free, 60u);
  EXPECT_EQ(a.records_in_use(), 2u);
  const auto whole = a.allocate(60);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->offset, 0u);
}

TEST(OffsetAllocator, RecordCapReportsNothingFreeAndRefusesSplits) {
  OffsetAllocator a(100, 3);
  const auto x = a.allocate(10);
  ASSERT_TRUE(x);
  EXPECT_EQ(a.storage_report().largest_free, 90u);
  const auto y = a.allocate(10);  // third record: the table is full
  ASSERT_TRUE(y);
  EXPECT_EQ(a.records_in_use(), 3u);
  EXPECT_EQ(a.storage_report().total_free, 0u);
  EXPECT_EQ(a.storage_report().largest_free, 0u);
  EXPECT_FALSE(a.allocate(10).has_value());  // would need a fourth record
  // An exact fit needs no record.
  const auto rest = a.allocate(80);
  ASSERT_TRUE(rest);
  ASSERT_TRUE(a.free(*x));  // no merge: the record becomes the free region
  EXPECT_EQ(a.storage_report().largest_free, 0u);
  ASSERT_TRUE(a.free(*y));  // merges with x's region: one record comes back
  EXPECT_EQ(a.records_in_use(), 2u);
  EXPECT_EQ(a.storage_report().largest_free, 20u);
}

TEST(OffsetAllocator, RefusesBadRequestsAndStaleHandles) {
  OffsetAllocator a(64, 100);
  EXPECT_FALSE(a.allocate(0).has_value());
  EXPECT_FALSE(a.allocate(65).has_value());
  const auto x = a.allocate(8);
  ASSERT_TRUE(x);
  EXPECT_FALSE(a.free({x->offset + 1, x->record}));
  EXPECT_FALSE(a.free({x->offset, x->record + 7}));
  EXPECT_TRUE(a.free(*x));
  EXPECT_FALSE(a.free(*x));  // second release of the same handle
  EXPECT_EQ(a.allocation_size(*x), 0u);
  EXPECT_EQ(a.storage_report().largest_free, 64u);

  OffsetAllocator empty(0, 100);
  EXPECT_EQ(empty.storage_report().largest_free, 0u);
  EXPECT_FALSE(empty.allocate(1).has_value());
}

TEST(OffsetAllocator, FullThirtyTwoBitRange) {
  const std::uint32_t capacity = UINT32_MAX;
  OffsetAllocator a(capacity, 10);
  EXPECT_EQ(a.storage_report().largest_free, capacity);
  const auto big = a.allocate(capacity - 1);
  ASSERT_TRUE(big);
  const auto one = a.allocate(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->offset, capacity - 1);
  EXPECT_FALSE(a.allocate(1).has_value());
  ASSERT_TRUE(a.free(*big));
  ASSERT_TRUE(a.free(*one));
  EXPECT_EQ(a.allocate(capacity)->offset, 0u);
}

}  // namespace
}  // namespace nimbra::core
