// The SSD cache files: where they live, how large they are, and opening them.
//
// n = paths x shards_per_path files, all of one size: capacity_bytes / n,
// rounded down to a multiple of 512. With one path and one shard the path is
// the data file itself, unless it is an existing directory: then the file is
// "shard-000000.dat" inside it. Otherwise every path is a directory holding
// "shard-{:06}.dat" files numbered from 0 across the paths in order. The
// files are opened read-write with O_DIRECT and close-on-exec, created with
// mode 0600 when missing (directories the tier creates get 0700), truncated
// and sized with ftruncate: whatever they held before is discarded.
//
// Errors are plain texts (the operating system's description for system
// errors). Descriptors opened before a failure are closed; directories and
// files already created stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/fd/unique_fd.h"
#include "core/src/backing/ssd_cache_config.h"

namespace nimbra::core::backing {

struct CacheFiles {
  std::vector<common::UniqueFd> fds;       // file-number order
  std::vector<std::filesystem::path> files;
  std::uint64_t per_file_capacity = 0;

  std::vector<int> raw_fds() const;
};

// "shard-{:06}.dat": at least six digits, all of them when there are more.
std::string cache_file_name(std::uint64_t number);

// The size of each of `files` files for a total of `capacity_bytes`, or
// "SSD cache capacity is too small for the requested shard count".
[[nodiscard]] common::TextResult<std::uint64_t> per_file_capacity(std::uint64_t capacity_bytes,
                                                                  std::uint64_t files);

// Creates, opens and sizes every cache file of `config`.
[[nodiscard]] common::TextResult<CacheFiles> open_cache_files(const SsdCacheConfig& config);

// mkdir -p with mode 0700 for the directories it creates; an existing
// directory is fine.
[[nodiscard]] common::TextStatus create_private_directories(const std::filesystem::path& path);

}  // namespace nimbra::core::backing
