// BlockHashSet: a set of client block hashes (byte strings), as the save path
// builds it before asking the storage engine which of them are not cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/src/cache/key_hash.h"

namespace nimbra::core {

struct BlockHashHasher {
  std::size_t operator()(const std::vector<std::uint8_t>& hash) const noexcept {
    return static_cast<std::size_t>(hash_bytes(hash.data(), hash.size(), 0x6e696d627261ull));
  }
};

using BlockHashSet = std::unordered_set<std::vector<std::uint8_t>, BlockHashHasher>;

}  // namespace nimbra::core
