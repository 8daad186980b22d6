// OffsetAllocator: hands out runs of units from the range [0, capacity) of
// one region. It owns no memory; callers scale units to bytes.
//
// Guarantee: a request of at most storage_report().largest_free units always
// succeeds (fits are exact, never rounded to a size class). Free regions are
// merged with both address neighbours on release, so two adjacent free runs
// never coexist.
//
// Records: every live allocation and every free region takes one record; at
// most `max_records` exist at once. A request that would split a free region
// needs a new record; once every record is in use the storage report says
// 0 free and 0 largest, and such requests fail.
//
// Placement: free regions sit in size classes (a power of two split into 32
// linear steps; exact below 32 units). A request takes, in this order, a
// fitting region among the first few of its own class, the first region of
// the smallest larger non-empty class (found through two bitmaps), or the
// best fitting region of its own class. Allocations are cut from the low end
// of the chosen region.
//
// Thread safety: none; the owner serialises access (each pool holds its own
// mutex around it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra::core {

class OffsetAllocator {
 public:
  // What allocate() hands out and free() takes back: the unit offset and the
  // index of the record that describes the run.
  struct Allocation {
    std::uint32_t offset = 0;
    std::uint32_t record = 0;
    friend bool operator==(const Allocation&, const Allocation&) = default;
  };

  struct StorageReport {
    std::uint32_t total_free = 0;    // free units over all free regions
    std::uint32_t largest_free = 0;  // units of the largest free region
  };

  OffsetAllocator(std::uint32_t capacity_units, std::uint32_t max_records);

  OffsetAllocator(OffsetAllocator&&) noexcept = default;
  OffsetAllocator& operator=(OffsetAllocator&&) noexcept = default;
  OffsetAllocator(const OffsetAllocator&) = delete;
  OffsetAllocator& operator=(const OffsetAllocator&) = delete;

  // A run of `units` units, or nothing when no free region is large enough,
  // the request is 0, or a needed record is missing.
  [[nodiscard]] std::optional<Allocation> allocate(std::uint32_t units);

  // Returns the run to the free space. False (and nothing changes) for a
  // handle that does not name a live allocation.
  bool free(Allocation allocation);

  // Units of a live allocation; 0 for a handle that names none.
  [[nodiscard]] std::uint32_t allocation_size(Allocation allocation) const;

  [[nodiscard]] StorageReport storage_report() const;

  [[nodiscard]] std::uint32_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint32_t max_records() const { return max_records_; }
  [[nodiscard]] std::uint32_t records_in_use() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kSubBits = 5;
  static constexpr std::uint32_t kSubBins = 1u << kSubBits;             // 32
  static constexpr std::uint32_t kGroups = 32 - kSubBits + 1;           // 28
  static constexpr std::uint32_t kBins = kGroups * kSubBins;            // 896
  static constexpr std::uint32_t kFirstFitProbe = 8;

  struct Node {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t addr_prev = kNone;  // the region just below, used or free
    std::uint32_t addr_next = kNone;  // the region just above
    std::uint32_t bin_prev = kNone;   // free regions: links within their class
    std::uint32_t bin_next = kNone;   // also the free-record stack link
    bool used = false;
  };

  static std::uint32_t bin_of(std::uint32_t size);
  std::uint32_t first_bin_above(std::uint32_t bin) const;
  std::uint32_t highest_bin() const;

  std::uint32_t new_record();
  void release_record(std::uint32_t index);
  void bin_insert(std::uint32_t index);
  void bin_remove(std::uint32_t index);
  bool live(Allocation allocation) const;

  std::uint32_t capacity_;
  std::uint32_t max_records_;
  std::uint32_t free_units_ = 0;
  std::uint32_t free_record_head_ = kNone;
  std::uint32_t free_record_count_ = 0;
  std::vector<Node> nodes_;  // grows up to max_records_; indices stay valid
  std::uint32_t group_bits_ = 0;
  std::array<std::uint32_t, kGroups> sub_bits_{};
  std::array<std::uint32_t, kBins> bin_head_;
};

}  // namespace nimbra::core
