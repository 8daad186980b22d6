/*
 * Turns hashes into register updates and registers into a distinct count. insert() and merge() can
 * only raise a register, so order and repetition do not affect the result. Both estimate paths run
 * through estimate_combined(), which lets a caller read two sketches as one without changing
 * either.
 */
#include "common/src/hll/hyper_log_log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "common/src/error/fatal.h"

namespace nimbra::common::hll {
namespace {

void check_bucket_bits(std::uint8_t bucket_bits) {
  if (bucket_bits < kMinBucketBits || bucket_bits > kMaxBucketBits) {
    fatal(fmt::format("HLL bucket_bits must be in {}..={}, got {}", kMinBucketBits, kMaxBucketBits,
                      bucket_bits));
  }
}

// 2^-r for every 8-bit rank.
const std::array<double, 256>& inverse_powers() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int r = 0; r < 256; ++r) t[r] = std::ldexp(1.0, -r);
    return t;
  }();
  return table;
}

double alpha(double m) {
  if (m == 16) return 0.673;
  if (m == 32) return 0.697;
  if (m == 64) return 0.709;
  return 0.7213 / (1.0 + 1.079 / m);
}

}  // namespace

// The mask is computed before the body can reject a bad value, so the clamp keeps its shift in
// range until the check runs. The check in turn precedes the allocation.
HyperLogLog::HyperLogLog(std::uint8_t bucket_bits)
    : mask_((std::uint32_t{1} << (32 - std::clamp(bucket_bits, kMinBucketBits, kMaxBucketBits))) - 1),
      bucket_bits_(bucket_bits) {
  check_bucket_bits(bucket_bits);
  registers_.assign(std::size_t{1} << bucket_bits, 0);
}

BucketRank HyperLogLog::locate(std::span<const std::uint8_t> hash, std::uint8_t bucket_bits) {
  const unsigned p = bucket_bits;
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    w = (w << 8) | (i < hash.size() ? hash[i] : 0);
  }
  const std::uint32_t bucket = w >> (32 - p);
  const std::uint32_t r = w & ((std::uint32_t{1} << (32 - p)) - 1);
  std::uint64_t rank;
  if (r != 0) {
    // The index bits are masked to zero and counted too, so p is taken off again: r = 0x00010000
    // with p = 14 gives 15 - 14 + 1 = 2.
    rank = static_cast<std::uint64_t>(std::countl_zero(r)) - p + 1;
  } else if (hash.size() <= 4) {
    rank = 32 - p + 1;
  } else {
    const auto tail = hash.subspan(4);
    const auto first = std::find_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; });
    if (first == tail.end()) {
      // 32 zero bytes with p = 14 give 18 + 8 * 28 + 1 = 243.
      rank = 32 - p + 8 * static_cast<std::uint64_t>(tail.size()) + 1;
    } else {
      const auto k = static_cast<std::uint64_t>(first - tail.begin());
      // For a tail of 00 80 and p = 14, k is 1 and the rank is 18 + 8 + 0 + 1 = 27.
      rank = 32 - p + 8 * k + static_cast<std::uint64_t>(std::countl_zero(*first)) + 1;
    }
  }
  return {bucket, static_cast<std::uint8_t>(std::min<std::uint64_t>(rank, 255))};
}

void HyperLogLog::insert(std::span<const std::uint8_t> hash) {
  const BucketRank at = locate(hash, bucket_bits_);
  std::uint8_t& reg = registers_[at.bucket];
  if (at.rank > reg) reg = at.rank;
}

void HyperLogLog::merge(const HyperLogLog& other) {
  if (other.bucket_bits_ != bucket_bits_) internal_fault("cannot merge HLLs with different bucket_bits");
  const std::size_t n = std::min(registers_.size(), other.registers_.size());
  for (std::size_t i = 0; i < n; ++i) {
    registers_[i] = std::max(registers_[i], other.registers_[i]);
  }
}

void HyperLogLog::clear() { std::fill(registers_.begin(), registers_.end(), 0); }

// The maximum of an array with itself is the array, so this is the plain estimate.
double HyperLogLog::estimate() const { return estimate_combined(registers_, registers_); }

double estimate_combined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto& inv = inverse_powers();
  double sum = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t reg = std::max(a[i], b[i]);
    sum += inv[reg];
    zeros += reg == 0;
  }
  const auto m = static_cast<double>(n);
  double estimate = alpha(m) * m * m / sum;
  // Few distinct hashes leave many registers empty, and counting those is then more accurate than
  // the raw value. The zeros test also keeps the division below defined.
  if (estimate <= 2.5 * m && zeros > 0) {
    estimate = m * std::log(m / static_cast<double>(zeros));
  }
  return estimate;
}

}  // namespace nimbra::common::hll
