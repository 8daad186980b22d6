/*
 * Defines the storage engine's metric instruments and hands them out through one process-wide
 * object. The helpers at the top fix the histogram buckets and wrap the meter's create calls, the
 * constructor builds the instruments with them, and core_metrics runs that constructor on its
 * first call. Code that records goes through core_metrics, as record_cache_tier_block_requests
 * does to split one decision's blocks over the storage tiers. The meter is looked up once, in that
 * first call, and later calls reuse the same instruments.
 */
#include "core/src/metrics/core_metrics.h"

#include <vector>

#include "core/src/metrics/tier_attributes.h"
#include "otel/src/metrics/global.h"

namespace nimbra::core::metrics {
namespace {

// Upper bucket limits for the save and load latencies. The 16 limits give 17 buckets, the last one
// for anything above 60 s; a load of 1.2 s is counted in the bucket over 1.0 and up to 1.5. The
// limits must stay in increasing order, and the recorded values must be in seconds: 200 ms
// recorded as 200 would land in the last bucket.
std::vector<double> duration_bounds() {  // seconds
  return {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 7.5, 10.0, 15.0, 30.0, 60.0};
}

// Finer steps at the short end and a much lower top than the save and load limits. A fetch of 30
// ms falls between 0.02 and 0.05, while fetches of 3 s and 30 s share the last bucket and can be
// told apart only through the histogram's sum.
std::vector<double> rdma_fetch_duration_bounds() {  // seconds
  return {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0};
}

// Even steps of 1e9 keep the same absolute resolution over the whole range, where the duration
// limits widen as they grow. A block written at 12.5e9 bytes/s is counted between 1.2e10 and
// 1.3e10, and anything above 4e10 goes into the last bucket.
std::vector<double> throughput_bounds() {  // bytes per second: 1e9, 2e9, ... 4e10
  std::vector<double> bounds;
  // The factor is a double on purpose: as an int product, i = 3 would already exceed the 32-bit
  // range.
  for (int i = 1; i <= 40; ++i) bounds.push_back(i * 1'000'000'000.0);
  return bounds;
}

// For totals that only grow. Name, unit and description are all string views, so swapping two of
// them at a call still compiles; note that the unit comes before the description here but after it
// in the options.
otel::U64Counter counter(const otel::Meter& meter, std::string_view name, std::string_view unit,
                         std::string_view description) {
  return meter.create_u64_counter(name, {.description = description, .unit = unit});
}

// For levels that rise and fall, such as bytes in use or operations in flight. The instrument
// receives changes, not the current value, so whatever adds an amount must later subtract the same
// amount, on error paths too, or the reported level drifts for the rest of the process.
otel::I64UpDownCounter up_down(const otel::Meter& meter, std::string_view name, std::string_view unit,
                               std::string_view description) {
  return meter.create_i64_up_down_counter(name, {.description = description, .unit = unit});
}

// The limits are taken by value and moved into the options, so each histogram owns its list and
// one can be changed without affecting another.
otel::F64Histogram histogram(const otel::Meter& meter, std::string_view name, std::string_view unit,
                             std::string_view description, std::vector<double> bounds) {
  return meter.create_f64_histogram(
      name, {.description = description, .unit = unit, .boundaries = std::move(bounds)});
}

}  // namespace

// Each initializer uses only the meter, so the order in which the members are built does not
// matter. The instrument's kind follows its meaning: current amounts such as used, resident,
// pending and in-flight are up-down counters, running totals are counters, and latencies and rates
// are histograms. Save and load share one set of limits, as do SSD writes and prefetches, so each
// pair can be compared bucket by bucket. The first string is the name under which the data is
// exported, so changing it starts a new metric for whoever reads it.
CoreMetrics::CoreMetrics(const otel::Meter& m)
    : pool_capacity_bytes(up_down(m, "nimbra_pool_capacity_bytes", "bytes",
                                  "Total pinned pool capacity in bytes")),
      pool_used_bytes(up_down(m, "nimbra_pool_used_bytes", "bytes", "Current pinned pool usage in bytes")),
      pool_alloc_failures(counter(m, "nimbra_pool_alloc_failures", "",
                                  "Pinned pool allocation failures after eviction retries")),
      inflight_bytes(up_down(m, "nimbra_inflight_bytes", "bytes",
                             "Current bytes in inflight blocks (memory allocated but not yet sealed)")),
      inflight_gc_cleaned(counter(m, "nimbra_inflight_gc_cleaned", "",
                                  "Stale inflight blocks cleaned by background GC")),
      cache_resident_bytes(up_down(m, "nimbra_cache_resident_bytes", "bytes",
                                   "Current sealed block bytes resident in cache (sum of footprints)")),
      cache_block_hits(counter(m, "nimbra_cache_block_hits", "", "Complete blocks found in cache (cache hit)")),
      cache_block_misses(counter(m, "nimbra_cache_block_misses", "",
                                 "Complete blocks not found in cache (cache miss)")),
      cache_tier_block_requests(counter(
          m, "nimbra_cache_tier_block_requests", "",
          "Per-decision query_prefetch block attribution by storage tier (tier=ram|rdma|ssd|miss). The sum "
          "across tiers equals the request's block count for that decision. This is decision attribution, "
          "not service attribution; backing failures must be inspected via "
          "nimbra_rdma_fetch_total{status=\"error\"} and nimbra_ssd_prefetch_failures_total.")),
      cache_block_insertions(counter(m, "nimbra_cache_block_insertions", "", "New blocks inserted into cache")),
      cache_block_admission_rejections(counter(m, "nimbra_cache_block_admission_rejections", "",
                                               "Blocks rejected by cache admission policy")),
      cache_block_evictions(counter(m, "nimbra_cache_block_evictions", "",
                                    "Blocks evicted from cache due to memory pressure")),
      cache_block_evictions_still_referenced(counter(
          m, "nimbra_cache_block_evictions_still_referenced", "",
          "Evicted cache blocks that still had external references (eviction did not immediately reclaim "
          "memory)")),
      cache_eviction_reclaimed_bytes(counter(
          m, "nimbra_cache_eviction_reclaimed_bytes", "bytes",
          "Estimated bytes actually reclaimed in pinned allocator after cache eviction")),
      save_bytes(counter(m, "nimbra_save_bytes", "bytes", "Total bytes saved from GPU to CPU storage")),
      save_duration(histogram(m, "nimbra_save_duration", "s", "Save operation latency in seconds",
                              duration_bounds())),
      load_bytes(counter(m, "nimbra_load_bytes", "bytes", "Total bytes loaded from CPU storage to GPU")),
      load_duration(histogram(m, "nimbra_load_duration", "s", "Load operation latency in seconds",
                              duration_bounds())),
      load_failures(counter(m, "nimbra_load_failures", "", "Load operation failures (e.g., transfer errors)")),
      ssd_write_bytes(counter(m, "nimbra_ssd_write_bytes", "bytes", "Bytes written to SSD cache")),
      ssd_write_failures(counter(m, "nimbra_ssd_write_failures", "", "SSD write failures")),
      ssd_write_throughput(histogram(m, "nimbra_ssd_write_throughput", "bytes/s",
                                     "SSD write throughput per block in bytes/s", throughput_bounds())),
      ssd_write_queue_pending(up_down(m, "nimbra_ssd_write_queue_pending", "",
                                      "Current pending blocks in SSD write queue")),
      ssd_write_queue_full(counter(m, "nimbra_ssd_write_queue_full", "",
                                   "Write requests dropped due to full queue")),
      ssd_write_inflight(up_down(m, "nimbra_ssd_write_inflight", "", "Current in-flight SSD write operations")),
      ssd_prefetch_bytes(counter(m, "nimbra_ssd_prefetch_bytes", "bytes", "Bytes prefetched from SSD cache")),
      ssd_prefetch_success(counter(m, "nimbra_ssd_prefetch_success", "",
                                   "Blocks successfully prefetched from SSD cache")),
      ssd_prefetch_failures(counter(m, "nimbra_ssd_prefetch_failures", "",
                                    "SSD prefetch failures (short read, rebuild error, stale)")),
      ssd_prefetch_throughput(histogram(m, "nimbra_ssd_prefetch_throughput", "bytes/s",
                                        "SSD prefetch throughput per block in bytes/s", throughput_bounds())),
      ssd_prefetch_inflight(up_down(m, "nimbra_ssd_prefetch_inflight", "",
                                    "Current in-flight SSD prefetch operations")),
      ssd_prefetch_queue_full(counter(m, "nimbra_ssd_prefetch_queue_full", "",
                                      "Prefetch requests dropped due to full queue")),
      ssd_prefetch_backpressure_blocks(counter(m, "nimbra_ssd_prefetch_backpressure_blocks", "",
                                               "Blocks treated as missing due to max prefetch backpressure")),
      metaserver_registration_blocks(counter(m, "nimbra_metaserver_registration_blocks", "",
                                             "Block hashes sent to MetaServer for registration")),
      metaserver_registration_failures(counter(m, "nimbra_metaserver_registration_failures", "",
                                               "MetaServer registration RPC failures")),
      metaserver_registration_queue_full(counter(m, "nimbra_metaserver_registration_queue_full", "",
                                                 "Block hashes dropped due to full registration queue")),
      metaserver_removal_blocks(counter(m, "nimbra_metaserver_removal_blocks", "",
                                        "Block hashes sent to MetaServer for removal")),
      metaserver_removal_failures(counter(m, "nimbra_metaserver_removal_failures", "",
                                          "MetaServer removal RPC failures")),
      metaserver_removal_queue_full(counter(m, "nimbra_metaserver_removal_queue_full", "",
                                            "Block hashes dropped due to full removal queue")),
      metaserver_heartbeat_failures(counter(m, "nimbra_metaserver_heartbeat_failures", "",
                                            "MetaServer HeartbeatNode RPC failures")),
      metaserver_session_resets(counter(m, "nimbra_metaserver_session_resets", "",
                                        "MetaServer node session resets after stale-session errors")),
      metaserver_unregister_failures(counter(m, "nimbra_metaserver_unregister_failures", "",
                                             "MetaServer UnregisterNode RPC failures")),
      transfer_lock_active(up_down(m, "nimbra_transfer_lock_active", "",
                                   "Currently locked blocks for cross-node RDMA transfer")),
      transfer_lock_timeouts_total(counter(m, "nimbra_transfer_lock_timeouts_total", "",
                                           "Transfer lock sessions expired by timeout (potential issue)")),
      rdma_fetch_total(counter(m, "nimbra_rdma_fetch_total", "", "RDMA remote fetch attempts (status=ok|error)")),
      rdma_fetch_duration(histogram(m, "nimbra_rdma_fetch_duration", "s",
                                    "End-to-end RDMA fetch latency (gRPC + handshake + RDMA READ)",
                                    rdma_fetch_duration_bounds())),
      rdma_fetch_bytes(counter(m, "nimbra_rdma_fetch_bytes", "bytes",
                               "Total bytes fetched via RDMA from remote nodes")) {}

// The first caller pays for creating all the instruments; concurrent first callers wait until that
// is done. The reference stays valid for the life of the process, so callers may keep it.
const CoreMetrics& core_metrics() {
  // Thread-safe one-time creation; never destroyed, so recording stays valid
  // while the process exits.
  static const CoreMetrics* const registry = new CoreMetrics(otel::global_meter(kMeterName));
  return *registry;
}

// The arguments split the blocks of one decision, so a block belongs in exactly one of them.
// Nothing here checks the sum: a block passed under two tiers would be counted twice in the total
// over all tiers.
void record_cache_tier_block_requests(std::uint64_t ram, std::uint64_t rdma, std::uint64_t ssd,
                                      std::uint64_t miss) {
  const CoreMetrics& m = core_metrics();
  // Zero counts are skipped, since even adding 0 would create a series for a tier that was not
  // used. A decision on 10 blocks with 6 in ram, 0 in rdma, 3 in ssd and 1 missing makes three
  // adds, to one counter, that differ in their tier attribute and sum to 10.
  if (ram != 0) m.cache_tier_block_requests.add(ram, TIER_RAM);
  if (rdma != 0) m.cache_tier_block_requests.add(rdma, TIER_RDMA);
  if (ssd != 0) m.cache_tier_block_requests.add(ssd, TIER_SSD);
  if (miss != 0) m.cache_tier_block_requests.add(miss, TIER_MISS);
}

}  // namespace nimbra::core::metrics
