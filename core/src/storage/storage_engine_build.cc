// Construction of the storage engine, in the order its parts depend on each
// other, and the rollback of a construction that failed halfway.

#include <chrono>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/text/duration_text.h"
#include "core/src/backing/ssd_pipelines.h"
#include "core/src/cache/tiny_lfu_cache.h"
#include "core/src/pinned_mem/pinned_memory.h"
#include "core/src/storage/ssd_tier_ports.h"
#include "core/src/storage/storage_engine.h"

namespace nimbra::core {
namespace {

// The logging calls in this file take their target from the name kLogTarget, found by ordinary
// lookup; step 6 shadows it inside a small block so that one line goes out under the RDMA target
// instead.
constexpr std::string_view kLogTarget = "nimbra_core::storage";
using common::numa::NumaNode;

// The SSD tier's own pipelines: its writer and its prefetch reader.
backing::SsdPipelines default_ssd_pipelines() { return backing::ssd_pipelines(); }

}  // namespace

common::TextResult<std::shared_ptr<StorageEngine>> StorageEngine::new_with_config(
    std::uint64_t pool_size, bool use_hugepages, StorageConfig config, std::span<const std::uint32_t> numa_nodes,
    StorageEngineSeams seams) {
  // A runtime passed in the seams wins over the calling thread's. The check comes before any part
  // is started, so this failure has nothing to roll back and can return without going through
  // fail.
  common::rt::Runtime* runtime = seams.runtime ? seams.runtime : common::rt::Runtime::current();
  if (runtime == nullptr) {
    return std::unexpected(std::string("storage engine must be created on the asynchronous runtime"));
  }
  // The engine and several parts keep this as a plain reference or pointer, so metrics passed in
  // must outlive both the engine and the insert worker, which may still be finishing after the
  // engine is gone.
  const metrics::CoreMetrics& recorder = seams.metrics ? *seams.metrics : metrics::core_metrics();
  // Built in place and handed out only once complete; every early return
  // below drops what exists so far, newest first (the members' order).
  std::unique_ptr<StorageEngine> engine(new StorageEngine(recorder, config.blockwise_alloc));
  // Destroys the partial engine before returning, so the release is over by the time the caller
  // sees the error. The text is taken by value, which keeps it valid while the parts it may have
  // come from are destroyed.
  auto fail = [&engine](std::string text) -> common::TextResult<std::shared_ptr<StorageEngine>> {
    NIMBRA_DEBUG("Storage engine construction failed, releasing what was built: {}", text);
    engine.reset();
    return std::unexpected(std::move(text));
  };
  // Worked out once because two parts need it: the MetaServer client in step 1 and the
  // remote-fetch store in step 9 must name this server by the same address.
  const std::string advertise = config.advertise_or_default();

  // 1. MetaServer client: its registration loop starts at once.
  if (config.metaserver_addr) {
    NIMBRA_INFO("MetaServer client enabled: metaserver={}, advertise={}, queue_depth={}", *config.metaserver_addr,
                advertise, config.metaserver_queue_depth);
    auto failure = [&](std::string_view cause) {
      return fmt::format("Failed to initialise MetaServer client (addr={}): {}", *config.metaserver_addr, cause);
    };
    if (!seams.metaserver) return fail(failure("MetaServer client is not available in this build"));
    auto client = seams.metaserver(*config.metaserver_addr, advertise, config.metaserver_queue_depth);
    // The factory can fail in two ways, with an error or with a null client. Both are refused, so
    // that later a null metaserver_ means only that no address was configured.
    if (!client) return fail(failure(client.error()));
    if (!*client) return fail(failure("no client was made"));
    // The stop guard refers to this member, not to the local result. Until this assignment it sees
    // null and does nothing; afterwards each failing return stops the client.
    engine->metaserver_ = std::move(*client);
  }

  // 2.
  if (config.blockwise_alloc) NIMBRA_INFO("Blockwise allocation enabled for batch_save");

  // 3. Pinned allocator.
  {
    PoolOptions options;
    options.use_hugepages = use_hugepages;
    options.ssd_enabled = config.ssd_cache.has_value();
    // An absent hint and a hint of 0 become the same value here; step 4 likewise turns 0 into an
    // absent item size.
    options.unit_hint = config.hint_value_size.value_or(0);
    options.metrics = &recorder;
    options.asked_pool_size = pool_size;
    // Built only when no source was passed in. It is destroyed at the end of this block, so the
    // allocator may use it while creating pools but must not hold on to it.
    std::optional<CudaPinnedMemorySource> cuda_source;
    PinnedMemorySource* source = seams.memory_source;
    if (source == nullptr) source = &cuda_source.emplace();
    auto built = [&]() -> common::TextResult<PinnedAllocator> {
      // The list alone chooses the mode. With 32 units and nodes {0, 1}, each node gets 16; an
      // empty list gives global pools that serve requests without regard to the node.
      if (!numa_nodes.empty()) {
        NIMBRA_INFO("Creating NUMA-aware pinned pools for {} nodes", numa_nodes.size());
        const PinnedAllocator::NodeRunner runner =
            seams.node_runner ? seams.node_runner : PinnedAllocator::numa_thread_runner();
        return PinnedAllocator::new_numa(pool_size, numa_nodes, config.pool_shards, options, *source, runner);
      }
      NIMBRA_INFO("Creating global pinned pool (NUMA affinity disabled)");
      return PinnedAllocator::new_global(pool_size, config.pool_shards, options, *source);
    }();
    if (!built) return fail(std::move(built).error());
    engine->allocator_ = std::make_shared<PinnedAllocator>(std::move(*built));
  }

  // 4. Block cache.
  {
    std::optional<std::uint64_t> item_size;
    if (config.hint_value_size && *config.hint_value_size > 0) item_size = config.hint_value_size;
    const std::uint64_t items = TinyLfuCache::expected_items(pool_size, item_size);
    // The warning is tied to admission because without it the item count sizes no sketch, however
    // large the count is.
    if (config.enable_lfu_admission && items > TinyLfu::kMaxExpectedItems) {
      NIMBRA_WARN("TinyLFU admission sketch sized for {} blocks, not the {} that the pool size and the value size "
                  "hint give",
                  TinyLfu::kMaxExpectedItems, items);
    }
    // The sketch grows with pool size and shrinks with the value size hint, so a large pool and a
    // tiny hint can ask for more memory than there is. That exception becomes an ordinary failure
    // text, and the parts built so far are released through fail.
    try {
      engine->read_cache_ = std::make_shared<ReadCache>(
          TinyLfuCache::new_unbounded(pool_size, config.enable_lfu_admission, item_size), recorder);
    } catch (const std::bad_alloc&) {
      const TinyLfu::Dimensions d = TinyLfu::dimensions_for(items);
      return fail(fmt::format("cannot allocate the TinyLFU admission sketch ({} x {} counters)", d.depth, d.width));
    }
  }

  // 5. The insert queue is made with its worker (step 12): a queue without a
  // receiver would only collect batches that nobody seals.

  // 6. RDMA transport over every pool region.
  if (config.nics && !config.nics->empty()) {
    // This views the strings inside config, which is a by-value parameter and so lives until the
    // function returns. An empty list was already treated like an absent one.
    const std::span<const std::string> nics = *config.nics;
    const auto started = std::chrono::steady_clock::now();
    auto failure = [&](std::string_view cause) {
      return fmt::format("Failed to initialise RDMA transport (nics={}): {}", nic_list_debug(nics), cause);
    };
    if (!seams.rdma.create_engine) return fail(failure(kRdmaUnavailable));
    auto rdma_engine = seams.rdma.create_engine(nics, config.qps_per_peer);
    if (!rdma_engine) return fail(failure(rdma_engine.error()));
    if (!*rdma_engine) return fail(failure(kRdmaUnavailable));
    const std::vector<PinnedAllocator::MemoryRegion> regions = engine->allocator_->memory_regions();
    // Registration precedes the transport. If it fails, no RdmaTransport exists yet, and so
    // nothing tries to unregister regions that were not registered.
    if (auto registered = (*rdma_engine)->register_memory(regions); !registered) {
      return fail(failure(registered.error()));
    }
    // Unregistering goes by base address alone, so the transport is given just these.
    std::vector<std::uint64_t> bases;
    bases.reserve(regions.size());
    for (const auto& region : regions) bases.push_back(region.base);
    // From here on the transport unregisters the regions when it goes.
    engine->rdma_ = std::make_shared<RdmaTransport>(*rdma_engine, std::move(bases));
    if (seams.rdma.log_topology) seams.rdma.log_topology();
    {
      constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma";
      NIMBRA_INFO("RDMA transport initialised: nics={}, registered {} memory region(s), elapsed={}", nics.size(),
                  regions.size(),
                  common::format_duration(std::chrono::steady_clock::now() - started));
    }
    metrics::register_rdma_gauges(engine->rdma_->engine());
  }

  // 7. The allocation callback reaches the engine only once it is complete.
  const AllocationCallback callback = engine->allocation_callback_;

  // 8. SSD tier.
  if (config.ssd_cache) {
    const backing::SsdPipelines pipelines =
        seams.ssd_pipelines ? std::move(*seams.ssd_pipelines) : default_ssd_pipelines();
    // The store receives the callback while it is still unbound: an allocation made during
    // start-up yields null. Copies share the binding made in step 13, so the same callback works
    // once the engine is complete.
    auto store = backing::SsdBackingStore::new_ssd(*config.ssd_cache, callback, engine->allocator_->is_numa(),
                                                   pipelines);
    // The text is passed on unchanged because the SSD store already puts its own prefix in front.
    if (!store) return fail(std::move(store).error());
    engine->ssd_ = std::move(*store);
    engine->ssd_ports_ = std::make_shared<SsdTierPorts>(engine->ssd_);
  }

  // 9. Remote-fetch store.
  if (engine->rdma_ && engine->metaserver_) {
    // A missing factory only costs the remote tier and is logged, whereas a missing MetaServer or
    // RDMA factory fails the construction when that service is configured.
    if (seams.remote_fetch) {
      RemoteFetchDeps deps{engine->metaserver_, engine->rdma_, callback, advertise,
                           engine->allocator_->pool_nodes(), engine->allocator_->usage().total};
      // The factory may return null; step 10 then builds the scheduler as if there were no remote
      // tier.
      engine->remote_fetch_ = seams.remote_fetch(std::move(deps));
    } else {
      NIMBRA_WARN("RDMA remote fetch is not available in this build; prefetch uses the SSD tier only");
    }
  }

  // 10. Prefetch scheduler.
  {
    std::optional<RdmaFetch> remote;
    if (engine->remote_fetch_) remote.emplace(engine->remote_fetch_);
    engine->prefetch_ = std::make_unique<PrefetchScheduler>(*runtime, engine->ssd_ports_, std::move(remote),
                                                            config.max_prefetch_blocks, recorder);
  }

  // 11. Transfer locks.
  engine->transfer_locks_ = std::make_shared<TransferLockManager>(config.transfer_lock_timeout, recorder);

  // 12. Insert worker, with its own handles on what it publishes to.
  {
    // The worker starts last because no step after it can fail, so a running worker never has to
    // be rolled back. Its shared handles keep the cache, the SSD ports and the MetaServer client
    // alive until its loop ends.
    InsertDeps deps;
    deps.cache = engine->read_cache_;
    deps.ssd = engine->ssd_ports_;
    deps.metaserver = engine->metaserver_;
    deps.metrics = &recorder;
    auto pipeline = seams.start_insert_worker ? seams.start_insert_worker(std::move(deps))
                                              : WritePipeline::start(std::move(deps));
    if (!pipeline) return fail(std::move(pipeline).error());
    if (!*pipeline) return fail("failed to spawn insert worker thread");
    engine->write_pipeline_ = std::move(*pipeline);
  }

  // 13. Complete: from now on the callback reaches the engine.
  engine->metaserver_stop_.disarm();
  // The weak binding below needs a shared owner, so ownership moves from the unique pointer first.
  // Binding comes last, so no caller can reach an engine whose members are still being filled in.
  std::shared_ptr<StorageEngine> shared(std::move(engine));
  shared->allocation_callback_.bind(shared);
  return shared;
}

// No manual teardown is needed: members are destroyed in reverse order of declaration, which is
// the release order the engine relies on. Reordering the members in the class changes that order.
StorageEngine::~StorageEngine() = default;

}  // namespace nimbra::core
