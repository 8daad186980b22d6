// StorageEngine: the storage tiers of one server process, and the place where
// pinned memory is reclaimed.
//
// It owns the pinned allocator, the block cache, the sending side of the
// insert worker's queue, the prefetch scheduler and the transfer locks, and,
// when configured, the SSD tier, the RDMA transport, the MetaServer client and
// the remote-fetch store. The engine facade builds exactly one at start-up
// and shares it; the save path allocates through it, filters already cached
// hashes and hands filled buffers to the insert worker; the prefix query reads
// the cache and the prefetch scheduler; peers' transfer-lock requests lock
// found blocks.
//
// allocate() evicts least recently used cached blocks, at most 64 per round,
// when a request cannot be met, and withdraws their hashes from the
// MetaServer. A request that no pool of its node could ever serve, or that
// names a node without pools, fails at once without evicting.
//
// Construction runs on a thread of the asynchronous runtime (the MetaServer
// client, the SSD tier and the prefetch tasks run there). It stops at the
// first failure and drops the engine built so far, whose members release
// what was built in reverse order: the SSD tier's queues close (its tasks
// end), the RDMA regions are unregistered before the pinned regions are
// freed, and the MetaServer loop is stopped.
//
// Lifetime: shared; it lives as long as its last holder (the engine facade,
// callbacks that upgraded their weak reference). The insert worker keeps its
// own handles on the cache, the SSD tier and the MetaServer client and ends
// once the engine (its only sender) is gone. Pools outlive the engine until
// their last allocation is released.
//
// Thread safety: immutable after construction except through its parts' own
// locks; every method may be called concurrently. The cache mutex is held for
// one eviction round (at most 64 entries) or one drain; withdrawals, metrics,
// usage() and dropping evicted blocks happen outside it. No lock is held
// across a retry.
//
// Log target: nimbra_core::storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/cache/read_cache.h"
#include "core/src/lib/save_batch.h"
#include "core/src/lib/storage_config.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/pinned_pool/pinned_allocator.h"
#include "core/src/storage/allocation_callback.h"
#include "core/src/storage/block_hash_set.h"
#include "core/src/internode/metaserver_client.h"
#include "core/src/storage/prefetch/prefetch_scheduler.h"
#include "core/src/backing/rdma_transport.h"
#include "core/src/storage/transfer_lock.h"
#include "core/src/storage/write_path/write_pipeline.h"

namespace nimbra::common::rt {
class Runtime;
}

namespace nimbra::core {

class SsdTierPorts;

struct MemoryCacheCleanupStats {
  std::uint64_t evicted_blocks = 0;
  std::uint64_t evicted_bytes = 0;    // sum of footprints
  std::uint64_t reclaimed_bytes = 0;  // drop of the pools' used bytes
  std::uint64_t still_referenced_blocks = 0;

  friend bool operator==(const MemoryCacheCleanupStats&, const MemoryCacheCleanupStats&) = default;
};

// What the remote-fetch store is built from.
struct RemoteFetchDeps {
  std::shared_ptr<MetaServerClient> metaserver;
  std::shared_ptr<RdmaTransport> transport;
  AllocationCallback allocate;
  std::string advertise;
  // The nodes with pools, ascending; empty for the single global pool.
  std::vector<common::numa::NumaNode> pool_nodes;
  // All pinned bytes of the pools.
  std::uint64_t pool_capacity = 0;
};

// Builds the remote-fetch store once the MetaServer client and the RDMA
// transport both exist.
using RemoteFetchFactory = std::function<std::shared_ptr<RemotePrefixSource>(RemoteFetchDeps)>;

// What the engine is built from besides its configuration. The server fills
// the factories of the services that live outside this module; tests replace
// the memory, the threads and the services with fakes. Everything may be left
// empty: see each member.
struct StorageEngineSeams {
  // Where pool regions come from. Null: CudaPinnedMemorySource.
  PinnedMemorySource* memory_source = nullptr;
  // How per-node pools are built on their node. Null: numa_thread_runner().
  PinnedAllocator::NodeRunner node_runner;
  // The MetaServer client. Null: a configured metaserver_addr fails the
  // construction ("Failed to initialise MetaServer client (addr={}): {}").
  MetaServerClientFactory metaserver;
  // The RDMA transfer engine (see RdmaSeams).
  RdmaSeams rdma;
  // The remote-fetch store. Null: no remote tier (with a warning) even when
  // RDMA and the MetaServer are configured.
  RemoteFetchFactory remote_fetch;
  // How the SSD tier starts its pipelines. Absent: the tier's own.
  std::optional<backing::SsdPipelines> ssd_pipelines;
  // Starts the insert worker. Null: WritePipeline::start.
  std::function<common::TextResult<std::shared_ptr<WritePipeline>>(InsertDeps)> start_insert_worker;
  // Where every part records. Null: metrics::core_metrics().
  const metrics::CoreMetrics* metrics = nullptr;
  // The runtime of the prefetch tasks. Null: the runtime of the calling
  // thread (construction fails when there is none).
  common::rt::Runtime* runtime = nullptr;
};

class StorageEngine {
 public:
  // Blocks taken from the cache per eviction round.
  static constexpr std::size_t kEvictionRound = 64;

  // Builds the engine: an empty `numa_nodes` gives one global pool set,
  // otherwise one pool set per listed node with `pool_size` split evenly.
  // Failure texts: "Failed to initialise MetaServer client (addr={}): {}",
  // the pool creation failures, "Failed to initialise RDMA transport
  // (nics={}): {}", "failed to initialise SSD backing store: {}", "failed to
  // spawn insert worker thread", and "storage engine must be created on the
  // asynchronous runtime".
  [[nodiscard]] static common::TextResult<std::shared_ptr<StorageEngine>> new_with_config(
      std::uint64_t pool_size, bool use_hugepages, StorageConfig config, std::span<const std::uint32_t> numa_nodes,
      StorageEngineSeams seams = {});

  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // Pinned memory of at least `size` bytes on `numa` (absent: UNKNOWN),
  // evicting as needed; null (after the exhaustion error line and
  // nimbra_pool_alloc_failures) when no room can be made, and null at once
  // for 0 bytes. Never blocks on I/O.
  [[nodiscard]] PinnedAllocationRef allocate(std::uint64_t size,
                                             std::optional<common::numa::NumaNode> numa) const;

  // Empties the block cache (administrative cleanup).
  MemoryCacheCleanupStats cleanup_memory_cache() const;

  // Removes from `hashes` every hash whose key (namespace, hash) is cached;
  // neither recency nor the admission sketch changes.
  void filter_hashes_not_in_cache_inplace(std::string_view namespace_, BlockHashSet& hashes) const;

  // Opens a transfer-lock session holding (copies of) `blocks`; its id.
  std::string lock_blocks_for_transfer(std::string_view requester, std::span<const CacheEntry> blocks) const;

  // Queues the batch on the insert worker without waiting. Fails (the batch's
  // memory returns to the pools) when the worker has ended or is stuck; the
  // save path reports the text as a storage error.
  [[nodiscard]] common::TextStatus send_raw_insert(RawSaveBatch batch) const;

  // The periodic clean-up: ages out the insert worker's partial blocks and
  // the prefetch scheduler's stale entries; returns (partial blocks removed,
  // failed-remote marks cleared).
  asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> gc_stale_inflight(
      std::chrono::nanoseconds inflight_max_age, std::chrono::nanoseconds failed_remote_max_age) const;

  // The parts, for the engine facade, the save path and the prefix query.
  const std::shared_ptr<PinnedAllocator>& allocator() const { return allocator_; }
  const std::shared_ptr<ReadCache>& read_cache() const { return read_cache_; }
  PrefetchScheduler& prefetch() const { return *prefetch_; }
  const std::shared_ptr<TransferLockManager>& transfer_locks() const { return transfer_locks_; }
  const std::shared_ptr<WritePipeline>& write_pipeline() const { return write_pipeline_; }
  const std::shared_ptr<const backing::SsdBackingStore>& ssd() const { return ssd_; }
  const std::shared_ptr<RdmaTransport>& rdma() const { return rdma_; }
  const std::shared_ptr<MetaServerClient>& metaserver() const { return metaserver_; }
  const std::shared_ptr<RemotePrefixSource>& remote_fetch() const { return remote_fetch_; }
  const AllocationCallback& allocation_callback() const { return allocation_callback_; }
  bool blockwise_alloc() const { return blockwise_alloc_; }
  const metrics::CoreMetrics& metrics() const { return metrics_; }

 private:
  struct EvictionPass {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest_free = 0;
  };

  StorageEngine(const metrics::CoreMetrics& metrics, bool blockwise_alloc)
      : metrics_(metrics), blockwise_alloc_(blockwise_alloc) {}

  // Stops the MetaServer client's registration loop when an engine under
  // construction is dropped (nothing else holds the client then); disarmed
  // once the engine is complete, after which the client lives as long as its
  // last holder.
  class StopMetaServerUnlessBuilt {
   public:
    explicit StopMetaServerUnlessBuilt(const std::shared_ptr<MetaServerClient>& client) : client_(client) {}
    ~StopMetaServerUnlessBuilt() {
      if (armed_ && client_) client_->stop();
    }
    StopMetaServerUnlessBuilt(const StopMetaServerUnlessBuilt&) = delete;
    StopMetaServerUnlessBuilt& operator=(const StopMetaServerUnlessBuilt&) = delete;
    void disarm() { armed_ = false; }

   private:
    const std::shared_ptr<MetaServerClient>& client_;
    bool armed_ = true;
  };

  // Rounds of up to kEvictionRound blocks until the node's largest free
  // region reaches `size` or the cache is empty.
  EvictionPass evict_toward(std::uint64_t size, common::numa::NumaNode node) const;
  // Withdraws, counts and drops evicted entries; returns their footprints
  // and how many had other holders.
  std::pair<std::uint64_t, std::uint64_t> release_entries(std::vector<CacheEntry> entries) const;
  PinnedAllocationRef fail_allocation(std::uint64_t size, common::numa::NumaNode node,
                                      std::optional<common::numa::NumaNode> numa, bool retry) const;

  // Constant after construction; declared in construction order, so that
  // dropping the engine, complete or not, releases them newest first: the
  // insert worker's queue, the SSD tier's queues (its tasks end), the RDMA
  // regions unregistered before the pools free theirs, and last the
  // MetaServer client (stopped first when construction failed).
  const metrics::CoreMetrics& metrics_;
  const bool blockwise_alloc_;
  std::shared_ptr<MetaServerClient> metaserver_;
  StopMetaServerUnlessBuilt metaserver_stop_{metaserver_};
  std::shared_ptr<PinnedAllocator> allocator_;
  std::shared_ptr<ReadCache> read_cache_;
  std::shared_ptr<RdmaTransport> rdma_;
  AllocationCallback allocation_callback_;
  std::shared_ptr<const backing::SsdBackingStore> ssd_;
  std::shared_ptr<SsdTierPorts> ssd_ports_;
  std::shared_ptr<RemotePrefixSource> remote_fetch_;
  std::unique_ptr<PrefetchScheduler> prefetch_;
  std::shared_ptr<TransferLockManager> transfer_locks_;
  std::shared_ptr<WritePipeline> write_pipeline_;
};

}  // namespace nimbra::core
