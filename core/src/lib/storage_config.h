// StorageConfig: the storage engine's settings, built by the server from its
// command line and moved into StorageEngine::new_with_config (the pool size
// and the huge-page switch travel beside it). Defaults are those of the
// server's options.
//
// Thread safety: a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/backing/ssd_cache_config.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::core {

// The name this server gives itself when no advertise address is configured.
inline constexpr std::string_view kDefaultAdvertiseAddr = "127.0.0.1:50055";

struct StorageConfig {
  // Typical size of one block: the pools' unit hint and the TinyLFU item
  // size. The server refuses 0.
  std::optional<std::uint64_t> hint_value_size;
  // Enables the SSD tier; its presence also makes the pools use regular-page
  // mappings (huge pages, when requested, take precedence).
  std::optional<backing::SsdCacheConfig> ssd_cache;
  // RDMA NIC names; RDMA is set up when the list is present and non-empty.
  std::optional<std::vector<std::string>> nics;
  // Enables the MetaServer client.
  std::optional<std::string> metaserver_addr;
  // How this server names itself to the MetaServer and to peers.
  std::optional<std::string> advertise_addr;
  // Lifetime of a transfer-lock session.
  std::chrono::nanoseconds transfer_lock_timeout = std::chrono::seconds(120);
  // SSD prefetch back-pressure limit, in blocks over all prefetch tasks.
  std::uint64_t max_prefetch_blocks = 800;
  // Reliable-connected queue pairs per (local NIC, remote NIC) pair.
  std::uint64_t qps_per_peer = 2;
  // Capacity of the MetaServer client's command queue.
  std::uint64_t metaserver_queue_depth = 256;
  // Shards per pinned pool set.
  std::uint64_t pool_shards = 1;
  // TinyLFU admission in the block cache.
  bool enable_lfu_admission = false;
  // NUMA-aware pools; read by the engine facade when it picks the node list.
  bool numa_affinity = true;
  // The save path allocates one buffer per block instead of one per layer.
  bool blockwise_alloc = false;
  // GPU transfer backend, read by the engine facade.
  TransferMode transfer_backend = TransferMode::kDirect;

  // advertise_addr, or kDefaultAdvertiseAddr when absent.
  std::string advertise_or_default() const {
    return advertise_addr ? *advertise_addr : std::string(kDefaultAdvertiseAddr);
  }
};

}  // namespace nimbra::core
