/*
 * Estimates how often keys were seen lately in a counter table whose size is fixed at
 * construction. Both incr and estimate turn a digest into one counter per row through index, so a
 * key must be given with the same digest each time. Ageing has no timer: incr alone advances the
 * addition count that triggers halve.
 */
#include "core/src/cache/tiny_lfu.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/src/cache/key_hash.h"

namespace nimbra::core {
namespace {

std::uint64_t random_seed() {
  static std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

// The lower clamp keeps 1/n and its logarithm finite. For 1000 items the width is ceil(2718.28) =
// 2719, the depth ceil(9.97) = 10 and the sample size 8000; for 1 item the floors of 16 and 2
// apply.
TinyLfu::Dimensions TinyLfu::dimensions_for(std::uint64_t expected_items) {
  constexpr double kE = 2.718281828459045;
  const double n = static_cast<double>(std::clamp<std::uint64_t>(expected_items, 1, kMaxExpectedItems));
  const double width = std::ceil(kE / (1.0 / n));
  const double depth = std::ceil(std::log(1.0 / n) / -0.6931471805599453);
  Dimensions d;
  d.width = std::max<std::uint64_t>(16, static_cast<std::uint64_t>(width));
  d.depth = depth > 2.0 ? static_cast<std::uint64_t>(depth) : 2;
  d.sample_size = 8 * static_cast<std::uint64_t>(n);
  return d;
}

TinyLfu::TinyLfu(std::uint64_t expected_items)
    : dims_(dimensions_for(expected_items)),
      digest_seed_(random_seed()),
      counters_(new std::atomic<std::uint8_t>[dims_.width * dims_.depth]) {
  if (dims_.width < (1ull << 32)) width_magic_ = UINT64_MAX / dims_.width + 1;
  row_seeds_.reserve(dims_.depth);
  for (std::uint64_t r = 0; r < dims_.depth; ++r) row_seeds_.push_back(random_seed() | 1);
  for (std::uint64_t i = 0; i < dims_.width * dims_.depth; ++i) {
    counters_[i].store(0, std::memory_order_relaxed);
  }
}

std::uint64_t TinyLfu::digest(const common::BlockKey& key) const {
  return key_digest(key, digest_seed_);
}

std::uint64_t TinyLfu::mod_width(std::uint32_t row_hash) const {
  if (width_magic_ == 0) return row_hash % dims_.width;
  // Lemire's fastmod: exact for 32-bit dividends and divisors.
  const std::uint64_t low = width_magic_ * row_hash;
  // With width 16 the magic is 2^60; row hash 35 wraps to low = 3 * 2^60, and the high word of low
  // * 16 is 3, which is 35 mod 16.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(low) * dims_.width) >> 64);
}

std::uint64_t TinyLfu::index(std::uint64_t row, std::uint64_t digest) const {
  const auto row_hash =
      static_cast<std::uint32_t>(mix(digest ^ row_seeds_[row], 0x9e3779b97f4a7c15ull + row) >> 32);
  return row * dims_.width + mod_width(row_hash);
}

void TinyLfu::halve() {
  for (std::uint64_t i = 0; i < dims_.width * dims_.depth; ++i) {
    // The sketch is only touched under the block cache's mutex, so a plain
    // read and write per counter halves it.
    counters_[i].store(counters_[i].load(std::memory_order_relaxed) >> 1, std::memory_order_relaxed);
  }
}

void TinyLfu::incr(std::uint64_t digest) {
  const std::uint64_t old = additions_.fetch_add(1, std::memory_order_relaxed);
  // Halving comes before this access is counted, so the access keeps its full weight: a counter at
  // 200 drops to 100, then rises to 101. The second test catches a count that racing increments
  // carried past the exact match.
  if (old == dims_.sample_size || old > 2 * dims_.sample_size) {
    additions_.store(0, std::memory_order_relaxed);
    halve();
  }
  for (std::uint64_t row = 0; row < dims_.depth; ++row) {
    std::atomic<std::uint8_t>& counter = counters_[index(row, digest)];
    std::uint8_t value = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads value, so the limit of 255 is tested again before each retry and
    // the counter cannot wrap to 0.
    while (value < 255 && !counter.compare_exchange_weak(value, static_cast<std::uint8_t>(value + 1),
                                                         std::memory_order_relaxed)) {
    }
  }
}

std::uint8_t TinyLfu::estimate(std::uint64_t digest) const {
  std::uint8_t least = 255;
  for (std::uint64_t row = 0; row < dims_.depth; ++row) {
    least = std::min(least, counters_[index(row, digest)].load(std::memory_order_relaxed));
  }
  return least;
}

}  // namespace nimbra::core
