// SsdCacheConfig: the SSD tier's settings, assembled from the command line.
// The storage engine only tests its presence and hands it whole to new_ssd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nimbra::core::backing {

struct SsdCacheConfig {
  std::vector<std::filesystem::path> paths;      // in the order given
  std::uint32_t shards_per_path = 1;             // cache files per path
  std::uint64_t capacity_bytes = 512ULL << 30;   // total over all files
  std::uint32_t write_queue_depth = 8;           // batches
  std::uint32_t prefetch_queue_depth = 2;        // batches
  std::uint32_t write_inflight = 2;              // block writes at once; 0 acts as 1
  std::uint32_t prefetch_inflight = 16;          // block reads at once; 0 acts as 1
};

}  // namespace nimbra::core::backing
