// Fast seeded hashing of block keys.
//
// key_digest(key, seed) covers both fields (the namespace first, each with its
// length mixed in, so ("ab", "c") and ("a", "bc") differ). It is a
// multiply-fold hash over 8-byte words; different seeds give unrelated
// digests. mix(a, b) folds two words into one. A batch of hashes of one
// namespace can hash the namespace once: key_digest(key, seed) ==
// hash_digest(key.hash, namespace_digest(key.namespace_, seed)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/src/block/block_key.h"

namespace nimbra::core {

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t hash_bytes(const void* data, std::size_t len, std::uint64_t seed) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                          k2 = 0x8ebc6af09c88c6e3ull;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = mix(seed ^ k0, len ^ k1);
  while (len >= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ k1, b ^ h);
    p += 16;
    len -= 16;
  }
  if (len > 0) {
    std::uint64_t a = 0, b = 0;
    if (len > 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, len - 8);
    } else {
      std::memcpy(&a, p, len);
    }
    h = mix(a ^ k1, b ^ h ^ k2);
  }
  return mix(h ^ k2, k0);
}

inline std::uint64_t namespace_digest(std::string_view namespace_, std::uint64_t seed) {
  return hash_bytes(namespace_.data(), namespace_.size(), seed);
}

inline std::uint64_t hash_digest(std::span<const std::uint8_t> hash, std::uint64_t namespace_digest) {
  return hash_bytes(hash.data(), hash.size(), namespace_digest);
}

inline std::uint64_t key_digest(const common::BlockKey& key, std::uint64_t seed) {
  return hash_digest(key.hash, namespace_digest(key.namespace_, seed));
}

}  // namespace nimbra::core
