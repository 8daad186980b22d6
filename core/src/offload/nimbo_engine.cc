// The facade's construction, instance map, leases, maintenance and peer
// operations. The registration batch, the save path, the prefix query and the
// load path have files of their own.
#include "core/src/offload/nimbo_engine.h"

#include <mutex>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/storage/transfer_lookup.h"

// g++ 12 pairs asio's coroutine-frame operator delete with the aligned_alloc
// inside its inlined operator new and warns; the two do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core";

using common::numa::NumaNode;
using common::numa::NumaTopology;

// The nodes the pinned pools are built on; empty for one global pool set.
std::vector<std::uint32_t> pool_nodes(const NumaTopology& topology, bool numa_affinity) {
  // With fewer than two nodes there is nothing to choose between, so the affinity setting has no
  // effect.
  if (!numa_affinity || topology.numa_nodes.size() < 2) return {};
  const std::vector<NumaNode> gpu_nodes = topology.gpu_numa_nodes();
  std::vector<std::uint32_t> nodes;
  // Nodes with a GPU are preferred, and the CPU nodes serve when no GPU affinity is known. With
  // four CPU nodes and GPUs on nodes 0 and 2, the result is {0, 2}. A single GPU node still gives
  // a list of one, not the empty list.
  if (!gpu_nodes.empty()) {
    for (const NumaNode node : gpu_nodes) nodes.push_back(node.value());
    NIMBRA_INFO("Auto-enabling NUMA-aware memory allocation for {} GPU-local NUMA nodes ({} CPU NUMA nodes detected)",
                gpu_nodes.size(), topology.numa_nodes.size());
  } else {
    nodes = topology.numa_nodes;
    NIMBRA_INFO("Auto-enabling NUMA-aware memory allocation for {} CPU NUMA nodes; no GPU NUMA affinity detected",
                topology.numa_nodes.size());
  }
  return nodes;
}

// Waits until the worker threads of every GPU of a closed instance ended.
asio::awaitable<void> await_worker_exits(std::vector<WorkerExitReceiver> exits) {
  // Waiting in sequence takes about as long as the slowest exit, whatever the order. The vector is
  // taken by value so that the coroutine frame owns the receivers while it is suspended.
  for (WorkerExitReceiver& exit : exits) {
    std::optional<bool> ended = co_await exit.recv();
    (void)ended;  // a value or a closed channel: either way the threads are gone
  }
}

}  // namespace

// Gathers what the asynchronous factory has built, so that the constructor has nothing to wait for
// and no error to report. `driver` is a plain pointer that the engine does not own, and
// `rdma_handshake` may be null.
struct NimboEngine::Parts {
  std::shared_ptr<const NumaTopology> topology;
  std::shared_ptr<StorageEngine> storage;
  std::unique_ptr<QueryLeaseManager> leases;
  TransferMode transfer_mode;
  GpuWorkersFactory spawn_workers;
  const cuda::DriverApi* driver;
  std::shared_ptr<RdmaHandshakePort> rdma_handshake;
};

NimboEngine::NimboEngine(Parts parts)
    : topology_(std::move(parts.topology)),
      storage_(std::move(parts.storage)),
      leases_(std::move(parts.leases)),
      transfer_mode_(parts.transfer_mode),
      spawn_workers_(std::move(parts.spawn_workers)),
      driver_(parts.driver),
      rdma_handshake_(std::move(parts.rdma_handshake)) {}

// Defined here, where QueryLeaseManager is a complete type, as destroying a unique_ptr to it
// requires.
NimboEngine::~NimboEngine() = default;

// Detects the topology, picks the pool nodes from it, builds the storage engine on them and then
// assembles the facade. A storage failure ends the coroutine before any NimboEngine exists.
asio::awaitable<std::expected<std::shared_ptr<NimboEngine>, EngineError>> NimboEngine::new_with_config(
    std::uint64_t pool_size, bool use_hugepages, StorageConfig config, NimboEngineSeams seams) {
  std::function<NumaTopology()> detect = seams.detect_topology;
  if (!detect) detect = [] { return NumaTopology::detect(); };
  // Detection runs on a blocking-pool thread, so the coroutine suspends instead of holding up its
  // executor.
  NumaTopology detected = co_await common::rt::spawn_blocking(std::move(detect));
  auto topology = std::make_shared<const NumaTopology>(std::move(detected));
  topology->log_summary();

  const std::vector<std::uint32_t> nodes = pool_nodes(*topology, config.numa_affinity);
  // Read before `config` is moved into the lambda below; afterwards its members can no longer be
  // relied on.
  const TransferMode mode = config.transfer_backend;
  // Pool creation blocks (one thread per node); the storage engine is built
  // on a blocking-pool thread of this runtime.
  auto build = [pool_size, use_hugepages, config = std::move(config), nodes,
                storage_seams = std::move(seams.storage)]() mutable {
    // The captures are moved onward, which is why the lambda is mutable and must run no more than
    // once.
    return StorageEngine::new_with_config(pool_size, use_hugepages, std::move(config), nodes,
                                          std::move(storage_seams));
  };
  common::TextResult<std::shared_ptr<StorageEngine>> storage = co_await common::rt::spawn_blocking(std::move(build));
  if (!storage) co_return std::unexpected(EngineError::storage(std::move(storage).error()));

  // Just the storage member of `seams` has been moved from by now, so the other seams are still
  // usable. Those left unset fall back to the default workers and the process-wide driver.
  Parts parts{topology,
              std::move(*storage),
              std::make_unique<QueryLeaseManager>(),
              mode,
              seams.spawn_workers ? std::move(seams.spawn_workers) : default_gpu_workers(),
              seams.driver != nullptr ? seams.driver : &cuda::DriverApi::process(),
              nullptr};
  // The port needs both RDMA in the storage engine and a seam to make it. Otherwise it stays null,
  // and rdma_accept_handshake answers that RDMA is not configured.
  if (parts.storage->rdma() && seams.rdma_handshake) {
    parts.rdma_handshake = seams.rdma_handshake(parts.storage->rdma());
  }
  co_return std::shared_ptr<NimboEngine>(new NimboEngine(std::move(parts)));
}

// ---- Instances -------------------------------------------------------------

std::shared_ptr<InstanceContext> NimboEngine::find_instance_or_null(std::string_view instance_id) const {
  // The lock covers just the lookup. The returned shared_ptr keeps the instance alive for the
  // caller even if it is unregistered meanwhile.
  common::ReaderLock lock(instances_mu_);
  const auto it = instances_.find(std::string(instance_id));
  return it == instances_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<InstanceContext>, EngineError> NimboEngine::get_instance(
    std::string_view instance_id) const {
  std::shared_ptr<InstanceContext> instance = find_instance_or_null(instance_id);
  if (!instance) return std::unexpected(EngineError::instance_missing(std::string(instance_id)));
  return instance;
}

std::expected<std::uint64_t, EngineError> NimboEngine::instance_tp_size(std::string_view instance_id) const {
  NIMBRA_ASSIGN_OR_RETURN(const std::shared_ptr<InstanceContext> instance, get_instance(instance_id));
  return instance->tp_size();
}

std::expected<std::vector<NumaNode>, EngineError> NimboEngine::registered_numa_nodes_for_save_group(
    std::string_view instance_id, std::uint64_t tp_rank, std::uint64_t pp_rank) const {
  NIMBRA_ASSIGN_OR_RETURN(const std::shared_ptr<InstanceContext> instance, get_instance(instance_id));
  return instance->registered_numa_nodes_for_save_group(tp_rank, pp_rank);
}

// A snapshot: an instance in it may already be unregistered when the caller reads the list.
std::vector<std::string> NimboEngine::list_instance_ids() const {
  common::ReaderLock lock(instances_mu_);
  std::vector<std::string> ids;
  ids.reserve(instances_.size());
  for (const auto& [id, instance] : instances_) ids.push_back(id);
  return ids;
}

asio::awaitable<NimboEngine::Status> NimboEngine::unregister_instance(std::string instance_id) {
  // Declared outside the locked scope, so the instance is closed and waited for after the lock is
  // released, and other lookups are not held up by the exiting workers.
  std::shared_ptr<InstanceContext> removed;
  {
    common::WriterLock lock(instances_mu_);
    const auto it = instances_.find(instance_id);
    if (it != instances_.end()) {
      removed = std::move(it->second);
      instances_.erase(it);
    }
  }
  // Of two calls for the same id, the one that erased the entry does the closing, and the other
  // gets this error.
  if (!removed) co_return std::unexpected(EngineError::instance_missing(std::move(instance_id)));
  // The map entry is already gone, so a create_query_lease that starts from here on fails its
  // lookup.
  leases_->release_instance(instance_id);
  NIMBRA_INFO("Unregistered instance: {}", common::clipped(instance_id));
  std::vector<WorkerExitReceiver> exits = removed->close();
  // Drops this coroutine's reference before the wait, so it does not keep the instance alive while
  // the threads end. Callers that got the instance earlier may still hold theirs.
  removed.reset();
  co_await await_worker_exits(std::move(exits));
  co_return Status{};
}

asio::awaitable<std::vector<std::string>> NimboEngine::unregister_all_instances() {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<InstanceContext>> removed;
  {
    common::WriterLock lock(instances_mu_);
    for (auto& [id, instance] : instances_) {
      ids.push_back(id);
      // Leaves a null pointer in the map until the clear below; both happen under one writer lock,
      // so no reader finds it.
      removed.push_back(std::move(instance));
    }
    instances_.clear();
  }
  for (const std::string& id : ids) leases_->release_instance(id);
  if (!ids.empty()) NIMBRA_INFO("Unregistered all instances: {}", common::clipped_list(ids));
  std::vector<WorkerExitReceiver> exits;
  for (std::shared_ptr<InstanceContext>& instance : removed) {
    // The instances are all closed before the first wait, so their workers wind down side by side
    // rather than one instance after another.
    for (WorkerExitReceiver& exit : instance->close()) exits.push_back(std::move(exit));
    instance.reset();
  }
  co_await await_worker_exits(std::move(exits));
  // With nothing registered this is an empty list, not an error, unlike unregister_instance for an
  // unknown id.
  co_return ids;
}

// ---- Leases ------------------------------------------------------------------

std::expected<QueryLeaseId, EngineError> NimboEngine::create_query_lease(std::string_view instance_id,
                                                                         std::vector<SealedBlockRef> blocks) {
  NIMBRA_ASSIGN_OR_RETURN(const std::shared_ptr<InstanceContext> instance, get_instance(instance_id));
  // Tested after the lookup, so an unknown instance is reported first even when the list is empty.
  if (blocks.empty()) {
    return std::unexpected(EngineError::invalid_argument("query lease requires at least one block"));
  }
  // The instance's world size goes along with the blocks because the ranks load separately, and
  // load_inner takes a use of the lease for its own load.
  return leases_->create(instance_id, std::move(blocks), instance->world_size());
}

bool NimboEngine::release_query_lease(const QueryLeaseId& id) { return leases_->release(id); }

// ---- Maintenance ---------------------------------------------------------------

MemoryCacheCleanupStats NimboEngine::cleanup_memory_cache() {
  // Leases hold references to their blocks, so the expired ones are dropped before the cache is
  // cleaned.
  leases_->sweep_expired();
  return storage_->cleanup_memory_cache();
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> NimboEngine::gc_stale_inflight(
    std::chrono::nanoseconds inflight_max_age, std::chrono::nanoseconds failed_remote_max_age) {
  co_return co_await storage_->gc_stale_inflight(inflight_max_age, failed_remote_max_age);
}

std::uint64_t NimboEngine::gc_expired_transfer_locks() { return storage_->transfer_locks()->gc_expired(); }

// ---- Peers ------------------------------------------------------------------------

bool NimboEngine::rdma_configured() const { return storage_->rdma() != nullptr; }

asio::awaitable<common::TextResult<std::vector<std::uint8_t>>> NimboEngine::rdma_accept_handshake(
    std::string requester_id, std::vector<std::uint8_t> metadata) {
  using Bytes = std::vector<std::uint8_t>;
  // The two are tested separately because storage can have RDMA while no handshake port was
  // supplied at construction.
  if (!storage_->rdma() || !rdma_handshake_) {
    co_return std::unexpected(std::string("RDMA transport not configured"));
  }
  // The lambdas capture this copy rather than `this`, so the port lives as long as the blocking
  // call that uses it.
  std::shared_ptr<RdmaHandshakePort> port = rdma_handshake_;
  // Empty metadata asks for the local side's metadata instead of starting a handshake. When the
  // port has none for this requester, the answer is a success with empty bytes.
  if (metadata.empty()) {
    auto lookup = [port, requester_id] { return port->local_meta_for(requester_id); };
    std::optional<Bytes> local = co_await common::rt::spawn_blocking(std::move(lookup));
    co_return local ? std::move(*local) : Bytes();
  }
  // `requester_id` is copied, since the messages below still need it, while `metadata` is not used
  // again and is moved.
  auto accept = [port, requester_id, metadata = std::move(metadata)] { return port->accept(requester_id, metadata); };
  std::expected<Bytes, RdmaHandshakeFailure> accepted = co_await common::rt::spawn_blocking(std::move(accept));
  if (!accepted) {
    const RdmaHandshakeFailure& failure = accepted.error();
    std::string text;
    // Two of the steps name the requester and leave out the port's own text. There is no default,
    // so a new step needs a case here or its error text would be empty.
    switch (failure.step) {
      case RdmaHandshakeFailure::Step::kDecode:
        text = fmt::format("invalid client handshake metadata: {}", failure.text);
        break;
      case RdmaHandshakeFailure::Step::kPrepare:
        text = fmt::format("get_or_prepare failed: {}", failure.text);
        break;
      case RdmaHandshakeFailure::Step::kInProgress:
        text = fmt::format("handshake to {} already in progress", common::clipped(requester_id));
        break;
      case RdmaHandshakeFailure::Step::kEstablished:
        text = fmt::format("handshake to {} raced with another connection; retry", common::clipped(requester_id));
        break;
      case RdmaHandshakeFailure::Step::kComplete:
        text = fmt::format("complete_handshake failed: {}", failure.text);
        break;
    }
    co_return std::unexpected(std::move(text));
  }
  NIMBRA_INFO("RDMA handshake accepted: client={}", common::clipped(requester_id));
  co_return std::move(*accepted);
}

TransferLockGrant NimboEngine::query_blocks_for_transfer(std::string_view namespace_,
                                                         std::span<const BlockHash> hashes,
                                                         std::string_view requester_id) {
  // The views refer to the caller's hashes and are used just for this call, so the hash bytes need
  // not be copied into the vector.
  const std::vector<BlockHashView> views(hashes.begin(), hashes.end());
  return query_blocks_for_transfer(namespace_, std::span<const BlockHashView>(views), requester_id);
}

TransferLockGrant NimboEngine::query_blocks_for_transfer(std::string_view namespace_,
                                                         std::span<const BlockHashView> hashes,
                                                         std::string_view requester_id) {
  TransferLockGrant grant;
  // Blocks are looked up first and the lock is taken on those found, so a grant can hold fewer
  // blocks than were requested. The session id returned with them is what release_transfer_lock
  // takes.
  grant.blocks = find_blocks_for_transfer(*storage_->read_cache(), namespace_, hashes);
  grant.session_id = storage_->lock_blocks_for_transfer(requester_id, grant.blocks);
  NIMBRA_DEBUG("query_blocks_for_transfer: namespace={} requested={} found={} session={}", common::clipped(namespace_),
               hashes.size(), grant.blocks.size(), grant.session_id);
  return grant;
}

// Follows the read cache's size at the time of the call, so a caller should not keep the value for
// later.
std::size_t NimboEngine::transfer_query_limit() const { return storage_->read_cache()->size(); }

std::uint64_t NimboEngine::release_transfer_lock(std::string_view session_id) {
  return storage_->transfer_locks()->release(session_id);
}

std::chrono::nanoseconds NimboEngine::transfer_lock_timeout() const {
  return storage_->transfer_locks()->timeout();
}

}  // namespace nimbra::core
