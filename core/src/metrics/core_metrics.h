// The core's instruments: one process-wide registry of the meter "nimbra-core".
//
// core_metrics() creates the registry on its first call from the global meter
// provider current at that moment (otel/src/metrics/global.h) and returns the
// same registry ever after; concurrent first calls wait for that one creation.
// The instruments stay bound to that provider, so the server installs its
// provider before anything records. Without an installed provider every
// instrument is inert and recording costs one branch.
//
// Each member is named after its instrument without the "nimbra_" prefix,
// declared in registration order. Recording is thread-safe and lock-free
// (the SDK aggregates); the registry is never destroyed.
#pragma once

#include <cstdint>
#include <string_view>

#include "otel/src/metrics/instruments.h"
#include "otel/src/metrics/meter.h"

namespace nimbra::core::metrics {

inline constexpr std::string_view kMeterName = "nimbra-core";

struct CoreMetrics {
  // Builds every instrument on `meter`, in the order below. core_metrics()
  // uses the global meter "nimbra-core"; tests may build one on their own.
  explicit CoreMetrics(const otel::Meter& meter);

  // Pinned pools and allocator.
  otel::I64UpDownCounter pool_capacity_bytes;
  otel::I64UpDownCounter pool_used_bytes;
  otel::U64Counter pool_alloc_failures;
  // Insert worker.
  otel::I64UpDownCounter inflight_bytes;
  otel::U64Counter inflight_gc_cleaned;
  // Block cache, storage engine, prefetch and prefix query.
  otel::I64UpDownCounter cache_resident_bytes;
  otel::U64Counter cache_block_hits;
  otel::U64Counter cache_block_misses;
  otel::U64Counter cache_tier_block_requests;  // with one of the TIER_* sets
  otel::U64Counter cache_block_insertions;
  otel::U64Counter cache_block_admission_rejections;
  otel::U64Counter cache_block_evictions;
  otel::U64Counter cache_block_evictions_still_referenced;
  otel::U64Counter cache_eviction_reclaimed_bytes;
  // Save path and GPU load worker.
  otel::U64Counter save_bytes;
  otel::F64Histogram save_duration;  // seconds
  otel::U64Counter load_bytes;
  otel::F64Histogram load_duration;  // seconds
  otel::U64Counter load_failures;
  // SSD cache tier.
  otel::U64Counter ssd_write_bytes;
  otel::U64Counter ssd_write_failures;
  otel::F64Histogram ssd_write_throughput;  // bytes per second
  otel::I64UpDownCounter ssd_write_queue_pending;
  otel::U64Counter ssd_write_queue_full;
  otel::I64UpDownCounter ssd_write_inflight;
  otel::U64Counter ssd_prefetch_bytes;
  otel::U64Counter ssd_prefetch_success;
  otel::U64Counter ssd_prefetch_failures;
  otel::F64Histogram ssd_prefetch_throughput;  // bytes per second
  otel::I64UpDownCounter ssd_prefetch_inflight;
  otel::U64Counter ssd_prefetch_queue_full;
  otel::U64Counter ssd_prefetch_backpressure_blocks;
  // MetaServer client.
  otel::U64Counter metaserver_registration_blocks;
  otel::U64Counter metaserver_registration_failures;
  otel::U64Counter metaserver_registration_queue_full;
  otel::U64Counter metaserver_removal_blocks;
  otel::U64Counter metaserver_removal_failures;
  otel::U64Counter metaserver_removal_queue_full;
  otel::U64Counter metaserver_heartbeat_failures;
  otel::U64Counter metaserver_session_resets;
  otel::U64Counter metaserver_unregister_failures;
  // Transfer locks and remote fetch.
  otel::I64UpDownCounter transfer_lock_active;
  otel::U64Counter transfer_lock_timeouts_total;
  otel::U64Counter rdma_fetch_total;  // with status=ok|error
  otel::F64Histogram rdma_fetch_duration;  // seconds
  otel::U64Counter rdma_fetch_bytes;
};

// The process-wide registry (see the top of this file).
const CoreMetrics& core_metrics();

// Adds the block counts of one query decision to
// nimbra_cache_tier_block_requests under tiers ram, rdma, ssd and miss, in
// that order; a count of 0 adds nothing (no zero data point appears).
void record_cache_tier_block_requests(std::uint64_t ram, std::uint64_t rdma, std::uint64_t ssd,
                                      std::uint64_t miss);

}  // namespace nimbra::core::metrics
