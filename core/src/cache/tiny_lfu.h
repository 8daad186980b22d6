// TinyLfu: a count-min sketch of recent access frequencies, the admission
// filter of the block cache.
//
// `depth` rows of `width` one-byte saturating counters. A key's estimate is
// the minimum over the rows of its counter (255 with no rows). Every
// `sample_size` + 1 increments all counters are halved, so old accesses fade.
//
// Row functions: the key is hashed once to a 64-bit digest (both fields); each
// row maps the digest through its own randomly seeded mix to a 32-bit row
// hash, and the counter index is that row hash mod `width`. Rows are
// independent as long as two keys' digests differ (a 2^-64 chance). Callers
// that already hold a digest of the key (the block cache hashes each key once
// for its map and its sketch) pass it in; digest() makes one with the
// sketch's own seed.
//
// Thread safety: counters and the addition count are atomics and increments
// use compare-and-swap, so concurrent increments are not lost. Halving reads
// and writes each counter once and may lose an increment racing with it; the
// block cache touches the sketch only under its mutex, where no such race
// exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/block/block_key.h"

namespace nimbra::core {

class TinyLfu {
 public:
  struct Dimensions {
    std::uint64_t width = 0;
    std::uint64_t depth = 0;
    std::uint64_t sample_size = 0;
  };
  // The most items a sketch is sized for: 2,850,326 counters in 20 rows,
  // about 57 MB. A pool divided by a tiny value-size hint gives counts whose
  // sketch would take gigabytes or terabytes; beyond this bound the sketch
  // only saturates and halves sooner.
  static constexpr std::uint64_t kMaxExpectedItems = 1ull << 20;

  // For n = `expected_items` cached items, taken as 1 when 0 and as
  // kMaxExpectedItems when larger: width max(16, ceil(e * n)), depth max(2,
  // ceil(log2 n)), sample size 8 n, all in double precision.
  static Dimensions dimensions_for(std::uint64_t expected_items);

  explicit TinyLfu(std::uint64_t expected_items);
  TinyLfu(const TinyLfu&) = delete;
  TinyLfu& operator=(const TinyLfu&) = delete;

  // The digest that incr/estimate take; compute it once per key and operation.
  std::uint64_t digest(const common::BlockKey& key) const;

  void incr(std::uint64_t digest);
  std::uint8_t estimate(std::uint64_t digest) const;

  const Dimensions& dimensions() const { return dims_; }
  std::uint64_t additions() const { return additions_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t index(std::uint64_t row, std::uint64_t digest) const;
  std::uint64_t mod_width(std::uint32_t row_hash) const;
  void halve();

  Dimensions dims_;
  std::uint64_t digest_seed_;
  std::vector<std::uint64_t> row_seeds_;
  std::uint64_t width_magic_ = 0;  // exact 32-bit modulo by width via multiplication
  std::unique_ptr<std::atomic<std::uint8_t>[]> counters_;  // row-major, depth x width
  std::atomic<std::uint64_t> additions_{0};
};

}  // namespace nimbra::core
