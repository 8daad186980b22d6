// HyperLogLog: one distinct-count sketch over block hashes.
//
// The hash bytes are used as they are (they already are hashes): the first p
// bits (p = bucket_bits, 4..18) of the big-endian first four bytes pick the
// bucket, and the rank is one more than the number of zero bits that follow,
// counted on into the later bytes when the rest of the first four is zero.
// Hashes shorter than four bytes are read as if padded with zero bytes. Ranks
// are kept in 8 bits; the rare rank above 255 (only possible for hashes longer
// than 32 bytes whose bits after the index are all zero) is stored as 255.
//
// A bucket_bits outside 4..18 is a fatal precondition failure
// ("HLL bucket_bits must be in 4..=18, got {}"); merging sketches of different
// bucket_bits is a broken invariant (internal_fault
// "cannot merge HLLs with different bucket_bits").
//
// Thread safety: none; the owner serializes calls.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace nimbra::common::hll {

inline constexpr std::uint8_t kMinBucketBits = 4;
inline constexpr std::uint8_t kMaxBucketBits = 18;

struct BucketRank {
  std::uint32_t bucket;
  std::uint8_t rank;
  friend bool operator==(const BucketRank&, const BucketRank&) = default;
};

class HyperLogLog {
 public:
  explicit HyperLogLog(std::uint8_t bucket_bits);

  // Where `hash` lands in a sketch of `bucket_bits`, and with which rank.
  static BucketRank locate(std::span<const std::uint8_t> hash, std::uint8_t bucket_bits);

  void insert(std::span<const std::uint8_t> hash);
  // Register-wise maximum with `other` (same bucket_bits).
  void merge(const HyperLogLog& other);
  void clear();
  double estimate() const;

  std::uint8_t bucket_bits() const { return bucket_bits_; }
  std::uint32_t mask() const { return mask_; }
  std::span<const std::uint8_t> registers() const { return registers_; }

 private:
  std::vector<std::uint8_t> registers_;
  std::uint32_t mask_;
  std::uint8_t bucket_bits_;
};

// The estimate of the register-wise maximum of `a` and `b` (equal lengths, a
// power of two): raw HyperLogLog estimate with the small-range correction,
// without building the combined array.
double estimate_combined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A hash held in any contiguous byte container (std::string, std::vector of
// bytes, std::span...) as the byte span the sketches take.
template <class Bytes>
std::span<const std::uint8_t> hash_bytes(const Bytes& bytes) {
  static_assert(sizeof(*std::data(bytes)) == 1, "hashes are byte sequences");
  return {reinterpret_cast<const std::uint8_t*>(std::data(bytes)), std::size(bytes)};
}

}  // namespace nimbra::common::hll
