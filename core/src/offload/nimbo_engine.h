// NimboEngine: the offload engine's facade, the one object through which the
// gRPC service, the HTTP admin server, the GC task and the session watchers
// reach the engine. Shared by reference count (std::shared_ptr); created once
// at start-up by new_with_config and alive until the process ends.
//
// It owns the instance map (instance id -> shared InstanceContext, behind a
// reader-writer lock held only for the map operation itself), the storage
// engine, the detected NUMA topology, the query leases and the transfer mode
// every new GPU worker pool gets.
//
// Operations and where they block:
//  - Coroutines (asio::awaitable) run on the asynchronous runtime: the
//    registration batch (its CUDA context and worker-thread start run on a
//    blocking-pool thread), unregistering (it waits for the instance's worker
//    threads to finish their queued copies), the save path (it waits for the
//    save worker's reply), the prefix query (it may collect a finished
//    prefetch task), the GC step and the RDMA handshake.
//  - The other operations are synchronous and never wait on I/O; the load
//    path only opens the client's shared-memory record and queues a task.
//
// Lifetimes the caller can rely on:
//  - unregister_instance / unregister_all_instances complete only after every
//    operation that still held the instance has let go of it and the worker
//    threads of each of its GPUs have ended, i.e. after every copy queued into
//    or out of the instance's GPU memory has finished. The caller may release
//    the instance's GPU memory (its IPC tensors) once they return.
//  - A save whose caller stops waiting keeps its pinned buffers reserved until
//    the save worker has replied; the copy is then completed and handed on as
//    if the caller had waited.
//
// Thread safety: every operation may be called concurrently from any runtime
// worker thread. Lock order: the instance map's lock is never held together
// with an instance mutex or the lease table's lock.
//
// Log targets: nimbra_core (facade, load path), nimbra_core::offload (save
// path), nimbra_core::storage::prefetch (prefix query).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "common/src/numa/numa_topology.h"
#include "common/src/sync/mutex.h"
#include "core/src/instance/gpu_context.h"
#include "core/src/instance/instance_context.h"
#include "core/src/lib/engine_error.h"
#include "core/src/lib/storage_config.h"
#include "core/src/lib/transfer_mode.h"
#include "core/src/offload/engine_types.h"
#include "core/src/offload/rdma_handshake_port.h"
#include "core/src/storage/storage_engine.h"

namespace nimbra::core {

class QueryLeaseManager;

// What the engine is built from besides its configuration; everything may be
// left empty (see each member). The server sets `storage` and
// `rdma_handshake`; tests replace the topology, the memory and the workers.
struct NimboEngineSeams {
  StorageEngineSeams storage;
  // Null: NumaTopology::detect() (sysfs and nvidia-smi).
  std::function<common::numa::NumaTopology()> detect_topology;
  // Starts a GPU's worker threads. Null: GpuWorkerPool::spawn with the
  // process environment.
  GpuWorkersFactory spawn_workers;
  // The driver the primary contexts are retained through. Null: the process
  // table.
  const cuda::DriverApi* driver = nullptr;
  // Adapts the RDMA transfer engine for serving handshakes; called once at
  // construction when the storage engine has an RDMA transport. Null: the
  // engine answers handshakes with "RDMA transport not configured".
  std::function<std::shared_ptr<RdmaHandshakePort>(const std::shared_ptr<RdmaTransport>&)> rdma_handshake;
};

class NimboEngine {
 public:
  using Status = std::expected<void, EngineError>;

  // Detects the NUMA topology, picks the pools' nodes, builds the storage
  // engine (a failure is Storage with its text) and the lease manager, whose
  // sweeper runs on the current runtime. Must run inside a runtime task.
  [[nodiscard]] static asio::awaitable<std::expected<std::shared_ptr<NimboEngine>, EngineError>>
  new_with_config(std::uint64_t pool_size, bool use_hugepages, StorageConfig config,
                  NimboEngineSeams seams = {});

  ~NimboEngine();
  NimboEngine(const NimboEngine&) = delete;
  NimboEngine& operator=(const NimboEngine&) = delete;

  // ---- Registration -------------------------------------------------------

  // Registers the layers of one GPU of an instance with the default block
  // strides, creating the instance on first use (TopologyMismatch when a
  // later batch's sizes differ). Layouts the copy path cannot serve are
  // refused with InvalidArgument: more than two segments, or two segments
  // whose K-to-V stride is below the bytes per block.
  [[nodiscard]] asio::awaitable<Status> register_context_layer_batch(ContextLayerBatch batch);
  // The same with an optional block stride per layer.
  [[nodiscard]] asio::awaitable<Status> register_context_layer_batch_strided(
      ContextLayerBatch batch, std::optional<std::vector<std::uint64_t>> block_stride_bytes);

  // ---- Instances ----------------------------------------------------------

  [[nodiscard]] std::expected<std::shared_ptr<InstanceContext>, EngineError> get_instance(
      std::string_view instance_id) const;
  [[nodiscard]] std::expected<std::uint64_t, EngineError> instance_tp_size(std::string_view instance_id) const;
  // The sorted, distinct known NUMA nodes of the instance's GPUs registered
  // for (tp_rank, pp_rank).
  [[nodiscard]] std::expected<std::vector<common::numa::NumaNode>, EngineError>
  registered_numa_nodes_for_save_group(std::string_view instance_id, std::uint64_t tp_rank,
                                       std::uint64_t pp_rank) const;
  // Ids of all registered instances, in no defined order.
  std::vector<std::string> list_instance_ids() const;
  // Removes the instance (InstanceMissing when unknown), releases its query
  // leases, logs "Unregistered instance: {}", then waits as the header says.
  [[nodiscard]] asio::awaitable<Status> unregister_instance(std::string instance_id);
  // Removes every instance; the removed ids, in map order.
  asio::awaitable<std::vector<std::string>> unregister_all_instances();

  // ---- Save, prefix query, load ---------------------------------------------

  // The save path: copies the blocks of one GPU into pinned host memory and
  // hands them to the insert worker; succeeds without work when nothing is
  // left to save. A present NUMA hint is validated against the save group.
  [[nodiscard]] asio::awaitable<Status> batch_save_kv_blocks_from_ipc_with_numa_hint(
      std::string instance_id, std::uint64_t tp_rank, std::uint64_t pp_rank, std::int32_t device_id,
      std::vector<LayerSave> layers, std::optional<common::numa::NumaNode> numa_hint);

  // The prefix query over the namespace's blocks: loading while a prefetch
  // task of (namespace, req_id) runs; otherwise ready with the leading held
  // blocks and the missing count. A request id only ever finds the task
  // started for the same namespace. `layout` is the querying instance's
  // (InstanceContext::block_layout): a task it starts takes from other servers
  // only blocks of that layout, and asks none when it is null. No error
  // today; the result type leaves room for one.
  [[nodiscard]] asio::awaitable<std::expected<PrefetchStatus, EngineError>>
  count_prefix_hit_blocks_with_prefetch(std::string namespace_, std::vector<BlockHash> hashes,
                                        std::string req_id, BlockLayoutRef layout = nullptr);
  // The same over hash bytes held by the caller, who keeps them alive until
  // the await ends (no copy of the list is made).
  [[nodiscard]] asio::awaitable<std::expected<PrefetchStatus, EngineError>>
  count_prefix_hit_blocks_with_prefetch(std::string namespace_, std::span<const BlockHashView> hashes,
                                        std::string req_id, BlockLayoutRef layout);

  // The load path: attaches the record (failure: Storage "LoadState: {}",
  // record untouched), then decides the whole load before any lease use is
  // taken, in this order: the instance and device; a tp_rank out of range
  // or other than the one the device registered with; each layer (known,
  // registered on the device); each destination block against every
  // layer's num_blocks (InvalidArgument); each lease (Storage when unknown,
  // expired or another instance's; InvalidArgument when its block count is
  // not its destinations'); each leased block (of this instance's layout,
  // covering the copy). Only then does it take one use of every lease in
  // one step (Storage when a concurrent load took a last one meanwhile),
  // and queue one task on the GPU's load worker. A refused load leaves every
  // lease as it was. Every failure after the attach is logged and writes -1
  // into the record. Success: the task is queued, or there was nothing to
  // load and the record holds 1.
  [[nodiscard]] Status batch_load_kv_blocks_multi_layer(std::string_view instance_id, std::uint64_t tp_rank,
                                                        std::int32_t device_id, std::string_view load_state_shm,
                                                        std::vector<std::string> layer_names,
                                                        std::vector<LeaseLoad> loads);

  // ---- Leases ---------------------------------------------------------------

  // A lease over `blocks` for 600 s, consumable once per rank of the instance
  // (its world size). InstanceMissing; InvalidArgument "query lease requires
  // at least one block".
  [[nodiscard]] std::expected<QueryLeaseId, EngineError> create_query_lease(std::string_view instance_id,
                                                                            std::vector<SealedBlockRef> blocks);
  // True when a lease was removed.
  bool release_query_lease(const QueryLeaseId& id);

  // ---- Maintenance ------------------------------------------------------------

  // Drops expired leases, then empties the block cache.
  MemoryCacheCleanupStats cleanup_memory_cache();
  // (partial blocks dropped, failed-remote marks cleared).
  asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> gc_stale_inflight(
      std::chrono::nanoseconds inflight_max_age, std::chrono::nanoseconds failed_remote_max_age);
  // Transfer-lock sessions expired now.
  std::uint64_t gc_expired_transfer_locks();

  // ---- Peers --------------------------------------------------------------------

  // Whether the storage engine has an RDMA transport.
  bool rdma_configured() const;
  // The serving side of RdmaHandshake: this server's metadata bytes for the
  // requester, or an error text ("RDMA transport not configured", "invalid
  // client handshake metadata: {}", "get_or_prepare failed: {}", "handshake
  // to {} already in progress", "complete_handshake failed: {}").
  [[nodiscard]] asio::awaitable<common::TextResult<std::vector<std::uint8_t>>> rdma_accept_handshake(
      std::string requester_id, std::vector<std::uint8_t> metadata);
  // Locks cached blocks among `hashes` in a new transfer session: the found
  // ones in request order, each once, among no more than the first
  // transfer_query_limit() hashes, and no more than one reply can describe
  // (see find_blocks_for_transfer). The caller keeps the hash bytes alive.
  TransferLockGrant query_blocks_for_transfer(std::string_view namespace_, std::span<const BlockHashView> hashes,
                                              std::string_view requester_id);
  // The same over owned hashes.
  TransferLockGrant query_blocks_for_transfer(std::string_view namespace_, std::span<const BlockHash> hashes,
                                              std::string_view requester_id);
  // How many leading hashes of a request query_blocks_for_transfer looks at:
  // the block cache's entry count now (no more blocks can be found), so a
  // caller need not gather more.
  std::size_t transfer_query_limit() const;
  // Blocks the session held; 0 for an unknown session.
  std::uint64_t release_transfer_lock(std::string_view session_id);
  // The lifetime of a transfer session (the lock time peers are told).
  std::chrono::nanoseconds transfer_lock_timeout() const;

  // ---- Parts ----------------------------------------------------------------------

  const std::shared_ptr<StorageEngine>& storage() const { return storage_; }
  const common::numa::NumaTopology& topology() const { return *topology_; }
  TransferMode transfer_mode() const { return transfer_mode_; }
  QueryLeaseManager& leases() const { return *leases_; }

 private:
  struct Parts;
  explicit NimboEngine(Parts parts);

  std::shared_ptr<InstanceContext> find_instance_or_null(std::string_view instance_id) const;
  [[nodiscard]] Status load_inner(std::string_view instance_id, std::uint64_t tp_rank, std::int32_t device_id,
                                  std::span<const std::string> layer_names, std::vector<LeaseLoad> loads,
                                  LoadCompletion completion);

  const std::shared_ptr<const common::numa::NumaTopology> topology_;
  const std::shared_ptr<StorageEngine> storage_;
  const std::unique_ptr<QueryLeaseManager> leases_;
  const TransferMode transfer_mode_;
  const GpuWorkersFactory spawn_workers_;
  const cuda::DriverApi* const driver_;
  const std::shared_ptr<RdmaHandshakePort> rdma_handshake_;

  mutable common::SharedMutex instances_mu_;
  // Guarded by instances_mu_.
  std::unordered_map<std::string, std::shared_ptr<InstanceContext>> instances_ NIMBRA_GUARDED_BY(instances_mu_);
};

}  // namespace nimbra::core
