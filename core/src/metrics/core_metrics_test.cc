/*
 * Checks the instruments that CoreMetrics builds, their bucket bounds and their exported names,
 * and then the registry shared by the whole process. The first tests each create their own
 * provider, so their snapshots hold only what they recorded and exact values can be expected. The
 * CoreMetricsRegistry tests share one provider with whatever else ran in the process, so they
 * compare counts before and after. In both groups data goes in through an instrument and comes
 * back out through the provider's collect(), either as a snapshot or encoded as Prometheus text.
 */
#include "core/src/metrics/core_metrics.h"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/metrics/meter_provider_for_test.h"
#include "core/src/metrics/tier_attributes.h"
#include "otel/src/metrics/global.h"
#include "otel/src/metrics/meter_provider.h"
#include "otel/src/prometheus/naming.h"
#include "otel/src/prometheus/text_encoder.h"

namespace nimbra::core::metrics {
namespace {

using otel::InstrumentKind;

// One measurement into every instrument, in declaration order.
void record_into_each(const CoreMetrics& m) {
  // The checks below read points.at(0) of sums and histograms, which throws when there are no
  // points, so an instrument added to CoreMetrics needs a line here too.
  m.pool_capacity_bytes.add(1);
  m.pool_used_bytes.add(1);
  m.pool_alloc_failures.add(1);
  m.inflight_bytes.add(1);
  m.inflight_gc_cleaned.add(1);
  m.cache_resident_bytes.add(1);
  m.cache_block_hits.add(1);
  m.cache_block_misses.add(1);
  // A single tier gives this instrument exactly one point; which tier it is does not matter to the
  // table test.
  m.cache_tier_block_requests.add(1, TIER_RAM);
  m.cache_block_insertions.add(1);
  m.cache_block_admission_rejections.add(1);
  m.cache_block_evictions.add(1);
  m.cache_block_evictions_still_referenced.add(1);
  m.cache_eviction_reclaimed_bytes.add(1);
  m.save_bytes.add(1);
  m.save_duration.record(1);
  m.load_bytes.add(1);
  m.load_duration.record(1);
  m.load_failures.add(1);
  m.ssd_write_bytes.add(1);
  m.ssd_write_failures.add(1);
  m.ssd_write_throughput.record(1);
  m.ssd_write_queue_pending.add(1);
  m.ssd_write_queue_full.add(1);
  m.ssd_write_inflight.add(1);
  m.ssd_prefetch_bytes.add(1);
  m.ssd_prefetch_success.add(1);
  m.ssd_prefetch_failures.add(1);
  m.ssd_prefetch_throughput.record(1);
  m.ssd_prefetch_inflight.add(1);
  m.ssd_prefetch_queue_full.add(1);
  m.ssd_prefetch_backpressure_blocks.add(1);
  m.metaserver_registration_blocks.add(1);
  m.metaserver_registration_failures.add(1);
  m.metaserver_registration_queue_full.add(1);
  m.metaserver_removal_blocks.add(1);
  m.metaserver_removal_failures.add(1);
  m.metaserver_removal_queue_full.add(1);
  m.metaserver_heartbeat_failures.add(1);
  m.metaserver_session_resets.add(1);
  m.metaserver_unregister_failures.add(1);
  m.transfer_lock_active.add(1);
  m.transfer_lock_timeouts_total.add(1);
  m.rdma_fetch_total.add(1, {{"status", "ok"}});
  m.rdma_fetch_duration.record(1);
  m.rdma_fetch_bytes.add(1);
}

// What one instrument must look like in a snapshot, plus the family name that the Prometheus
// encoder derives from it. An empty unit means the instrument declares none.
struct Row {
  std::string_view name;
  InstrumentKind kind;
  std::string_view unit;
  std::string_view prometheus_name;
  std::string_view description;
};

// Short names keep the table rows narrow; kCounter also decides which integer type the table test
// expects in a sum.
constexpr auto kUpDown = InstrumentKind::kUpDownCounter;
constexpr auto kCounter = InstrumentKind::kCounter;
constexpr auto kHistogram = InstrumentKind::kHistogram;

// Rows stand in registration order because the test matches them to the snapshot by index, so a
// new instrument needs its row at the same position. The fourth column shows the suffix rules: a
// counter gains _total unless its name already ends that way (nimbra_rdma_fetch_total stays as it
// is), unit s adds _seconds and bytes/s adds _bytes_per_second. Unit bytes adds nothing here,
// since those names already end in _bytes, and up-down counters keep their names unchanged.
const Row kTable[] = {
    {"nimbra_pool_capacity_bytes", kUpDown, "bytes", "nimbra_pool_capacity_bytes",
     "Total pinned pool capacity in bytes"},
    {"nimbra_pool_used_bytes", kUpDown, "bytes", "nimbra_pool_used_bytes", "Current pinned pool usage in bytes"},
    {"nimbra_pool_alloc_failures", kCounter, "", "nimbra_pool_alloc_failures_total",
     "Pinned pool allocation failures after eviction retries"},
    {"nimbra_inflight_bytes", kUpDown, "bytes", "nimbra_inflight_bytes",
     "Current bytes in inflight blocks (memory allocated but not yet sealed)"},
    {"nimbra_inflight_gc_cleaned", kCounter, "", "nimbra_inflight_gc_cleaned_total",
     "Stale inflight blocks cleaned by background GC"},
    {"nimbra_cache_resident_bytes", kUpDown, "bytes", "nimbra_cache_resident_bytes",
     "Current sealed block bytes resident in cache (sum of footprints)"},
    {"nimbra_cache_block_hits", kCounter, "", "nimbra_cache_block_hits_total",
     "Complete blocks found in cache (cache hit)"},
    {"nimbra_cache_block_misses", kCounter, "", "nimbra_cache_block_misses_total",
     "Complete blocks not found in cache (cache miss)"},
    {"nimbra_cache_tier_block_requests", kCounter, "", "nimbra_cache_tier_block_requests_total",
     "Per-decision query_prefetch block attribution by storage tier (tier=ram|rdma|ssd|miss). The sum across "
     "tiers equals the request's block count for that decision. This is decision attribution, not service "
     "attribution; backing failures must be inspected via nimbra_rdma_fetch_total{status=\"error\"} and "
     "nimbra_ssd_prefetch_failures_total."},
    {"nimbra_cache_block_insertions", kCounter, "", "nimbra_cache_block_insertions_total",
     "New blocks inserted into cache"},
    {"nimbra_cache_block_admission_rejections", kCounter, "", "nimbra_cache_block_admission_rejections_total",
     "Blocks rejected by cache admission policy"},
    {"nimbra_cache_block_evictions", kCounter, "", "nimbra_cache_block_evictions_total",
     "Blocks evicted from cache due to memory pressure"},
    {"nimbra_cache_block_evictions_still_referenced", kCounter, "",
     "nimbra_cache_block_evictions_still_referenced_total",
     "Evicted cache blocks that still had external references (eviction did not immediately reclaim memory)"},
    {"nimbra_cache_eviction_reclaimed_bytes", kCounter, "bytes", "nimbra_cache_eviction_reclaimed_bytes_total",
     "Estimated bytes actually reclaimed in pinned allocator after cache eviction"},
    {"nimbra_save_bytes", kCounter, "bytes", "nimbra_save_bytes_total", "Total bytes saved from GPU to CPU storage"},
    {"nimbra_save_duration", kHistogram, "s", "nimbra_save_duration_seconds", "Save operation latency in seconds"},
    {"nimbra_load_bytes", kCounter, "bytes", "nimbra_load_bytes_total", "Total bytes loaded from CPU storage to GPU"},
    {"nimbra_load_duration", kHistogram, "s", "nimbra_load_duration_seconds", "Load operation latency in seconds"},
    {"nimbra_load_failures", kCounter, "", "nimbra_load_failures_total",
     "Load operation failures (e.g., transfer errors)"},
    {"nimbra_ssd_write_bytes", kCounter, "bytes", "nimbra_ssd_write_bytes_total", "Bytes written to SSD cache"},
    {"nimbra_ssd_write_failures", kCounter, "", "nimbra_ssd_write_failures_total", "SSD write failures"},
    {"nimbra_ssd_write_throughput", kHistogram, "bytes/s", "nimbra_ssd_write_throughput_bytes_per_second",
     "SSD write throughput per block in bytes/s"},
    {"nimbra_ssd_write_queue_pending", kUpDown, "", "nimbra_ssd_write_queue_pending",
     "Current pending blocks in SSD write queue"},
    {"nimbra_ssd_write_queue_full", kCounter, "", "nimbra_ssd_write_queue_full_total",
     "Write requests dropped due to full queue"},
    {"nimbra_ssd_write_inflight", kUpDown, "", "nimbra_ssd_write_inflight", "Current in-flight SSD write operations"},
    {"nimbra_ssd_prefetch_bytes", kCounter, "bytes", "nimbra_ssd_prefetch_bytes_total",
     "Bytes prefetched from SSD cache"},
    {"nimbra_ssd_prefetch_success", kCounter, "", "nimbra_ssd_prefetch_success_total",
     "Blocks successfully prefetched from SSD cache"},
    {"nimbra_ssd_prefetch_failures", kCounter, "", "nimbra_ssd_prefetch_failures_total",
     "SSD prefetch failures (short read, rebuild error, stale)"},
    {"nimbra_ssd_prefetch_throughput", kHistogram, "bytes/s", "nimbra_ssd_prefetch_throughput_bytes_per_second",
     "SSD prefetch throughput per block in bytes/s"},
    {"nimbra_ssd_prefetch_inflight", kUpDown, "", "nimbra_ssd_prefetch_inflight",
     "Current in-flight SSD prefetch operations"},
    {"nimbra_ssd_prefetch_queue_full", kCounter, "", "nimbra_ssd_prefetch_queue_full_total",
     "Prefetch requests dropped due to full queue"},
    {"nimbra_ssd_prefetch_backpressure_blocks", kCounter, "", "nimbra_ssd_prefetch_backpressure_blocks_total",
     "Blocks treated as missing due to max prefetch backpressure"},
    {"nimbra_metaserver_registration_blocks", kCounter, "", "nimbra_metaserver_registration_blocks_total",
     "Block hashes sent to MetaServer for registration"},
    {"nimbra_metaserver_registration_failures", kCounter, "", "nimbra_metaserver_registration_failures_total",
     "MetaServer registration RPC failures"},
    {"nimbra_metaserver_registration_queue_full", kCounter, "", "nimbra_metaserver_registration_queue_full_total",
     "Block hashes dropped due to full registration queue"},
    {"nimbra_metaserver_removal_blocks", kCounter, "", "nimbra_metaserver_removal_blocks_total",
     "Block hashes sent to MetaServer for removal"},
    {"nimbra_metaserver_removal_failures", kCounter, "", "nimbra_metaserver_removal_failures_total",
     "MetaServer removal RPC failures"},
    {"nimbra_metaserver_removal_queue_full", kCounter, "", "nimbra_metaserver_removal_queue_full_total",
     "Block hashes dropped due to full removal queue"},
    {"nimbra_metaserver_heartbeat_failures", kCounter, "", "nimbra_metaserver_heartbeat_failures_total",
     "MetaServer HeartbeatNode RPC failures"},
    {"nimbra_metaserver_session_resets", kCounter, "", "nimbra_metaserver_session_resets_total",
     "MetaServer node session resets after stale-session errors"},
    {"nimbra_metaserver_unregister_failures", kCounter, "", "nimbra_metaserver_unregister_failures_total",
     "MetaServer UnregisterNode RPC failures"},
    {"nimbra_transfer_lock_active", kUpDown, "", "nimbra_transfer_lock_active",
     "Currently locked blocks for cross-node RDMA transfer"},
    {"nimbra_transfer_lock_timeouts_total", kCounter, "", "nimbra_transfer_lock_timeouts_total",
     "Transfer lock sessions expired by timeout (potential issue)"},
    {"nimbra_rdma_fetch_total", kCounter, "", "nimbra_rdma_fetch_total", "RDMA remote fetch attempts (status=ok|error)"},
    {"nimbra_rdma_fetch_duration", kHistogram, "s", "nimbra_rdma_fetch_duration_seconds",
     "End-to-end RDMA fetch latency (gRPC + handshake + RDMA READ)"},
    {"nimbra_rdma_fetch_bytes", kCounter, "bytes", "nimbra_rdma_fetch_bytes_total",
     "Total bytes fetched via RDMA from remote nodes"},
};

// Compares a full snapshot with kTable row by row, so a changed name, kind, unit, description or
// position fails the test.
TEST(CoreMetrics, RegistersEveryInstrumentInTableOrder) {
  auto provider = otel::MeterProvider::create(otel::Resource{});
  // Built directly rather than through core_metrics(), which would bind to the global provider and
  // bring in counts from other tests.
  const CoreMetrics metrics(provider->meter(kMeterName));
  record_into_each(metrics);
  const auto snapshot = provider->collect();

  // Fatal, because the next lines index element 0. One meter was used, so one scope is expected.
  ASSERT_EQ(snapshot.scope_metrics.size(), 1u);
  EXPECT_EQ(snapshot.scope_metrics[0].scope.name, "nimbra-core");
  const auto& got = snapshot.scope_metrics[0].metrics;
  // Pins the number of instruments itself: removing an instrument together with its row would
  // still pass the size comparison below, but not this one.
  ASSERT_EQ(std::size(kTable), 46u);
  // Fatal, because the loop runs over the snapshot and uses the same index into kTable; a longer
  // snapshot would read past the table.
  ASSERT_EQ(got.size(), std::size(kTable));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Row& want = kTable[i];
    // Adds the instrument's name to each failure message, which would otherwise show only the
    // differing values.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got[i].name, want.name);
    EXPECT_EQ(got[i].kind, want.kind);
    EXPECT_EQ(got[i].unit, want.unit);
    EXPECT_EQ(got[i].description, want.description);
    EXPECT_EQ(otel::prometheus::metric_family_name(got[i]), want.prometheus_name);
    // Histograms hold another alternative of the variant, so get_if returns null for them and the
    // number check is skipped.
    if (const auto* sum = std::get_if<otel::SumData>(&got[i].data)) {
      const auto& value = sum->points.at(0).value;
      // Counters must carry unsigned values and up-down counters signed ones, since the latter can
      // also go down. A counter built with the signed type would fail here even though its value
      // of 1 looks the same.
      EXPECT_TRUE(want.kind == kCounter ? std::holds_alternative<std::uint64_t>(value)
                                        : std::holds_alternative<std::int64_t>(value));
    }
  }
}

// Returns the bucket bounds of the histogram's first point, or an empty vector when the metric is
// absent, so a missing histogram shows up as a failed comparison. A metric of another kind makes
// std::get throw, and a histogram without points makes at(0) throw.
std::vector<double> bounds_of(const otel::ResourceMetrics& snapshot, std::string_view name) {
  const auto* metric = otel::find_metric(snapshot, name);
  if (metric == nullptr) return {};
  return std::get<otel::HistogramData>(metric->data).points.at(0).explicit_bounds;
}

// Bounds are read from collected points, so each histogram needs a sample first; the value 1 is
// irrelevant because the bounds do not depend on it.
TEST(CoreMetrics, HistogramBucketBounds) {
  auto provider = otel::MeterProvider::create(otel::Resource{});
  // The registry is a temporary that is gone before collect(); the recorded data stays with the
  // provider.
  record_into_each(CoreMetrics(provider->meter(kMeterName)));
  const auto snapshot = provider->collect();

  // Save and load share these 16 bounds, in seconds. They are compared exactly, so the literals
  // must match those of the instruments.
  const std::vector<double> duration{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 1.5,
                                     2.0,  3.0,   5.0,  7.5, 10.0, 15.0, 30.0, 60.0};
  EXPECT_EQ(bounds_of(snapshot, "nimbra_save_duration"), duration);
  EXPECT_EQ(bounds_of(snapshot, "nimbra_load_duration"), duration);
  // Remote fetches use their own shorter list, which ends at 2 seconds; anything slower falls in
  // the overflow bucket.
  EXPECT_EQ(bounds_of(snapshot, "nimbra_rdma_fetch_duration"),
            (std::vector<double>{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0}));
  for (std::string_view name : {"nimbra_ssd_write_throughput", "nimbra_ssd_prefetch_throughput"}) {
    const auto bounds = bounds_of(snapshot, name);
    // Fatal, because bounds_of() gives an empty vector for a missing metric, and front(), back()
    // and [1] on that would be undefined.
    ASSERT_EQ(bounds.size(), 40u) << name;
    EXPECT_EQ(bounds.front(), 1e9);
    EXPECT_EQ(bounds[1], 2e9);
    // Size, first, second and last bound together fit even steps of 1e9: 40 steps of 1e9 end at
    // 4e10. The bounds in between are not compared one by one.
    EXPECT_EQ(bounds.back(), 4e10);
  }
}

// The Prometheus bucket line of one sample, e.g. le="0.5" -> 1.
std::string bucket_line(const std::string& text, std::string_view family, std::string_view le) {
  // The prefix spells out the whole label set up to the closing brace, so the bound must match in
  // full: "1" does not match the line for "1.5". An extra label on the sample, or another label
  // order, gives "missing".
  const std::string prefix = std::string(family) + "_bucket{otel_scope_name=\"nimbra-core\",le=\"" +
                             std::string(le) + "\"} ";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "missing";
  // The count runs from the end of the prefix to the end of that line and is returned as text, so
  // callers compare it with "0" or "1".
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

// Prometheus buckets are cumulative: each line counts all samples up to its bound. A sample is
// therefore pinned by two neighbouring lines, 0 at the bound below it and 1 at its own.
TEST(CoreMetrics, SamplesFallInTheBucketOfTheirUpperBound) {
  struct Case {
    std::string_view label;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*record)(const CoreMetrics&);
    std::string_view family;
    std::string_view below;  // the bound under the sample's bucket
    std::string_view bucket;  // the sample's bucket
  };
  // 0.3 lies between 0.25 and 0.5, and 61 is beyond the last bound of 60, so only +Inf counts it.
  // Exactly 0.5 belongs to le="0.5", as upper bounds are inclusive. The throughput case also fixes
  // the label format: 2e9 is written 2000000000, not in exponent form.
  const Case cases[] = {
      {"0.3 s", [](const CoreMetrics& m) { m.save_duration.record(0.3); }, "nimbra_save_duration_seconds",
       "0.25", "0.5"},
      {"61 s", [](const CoreMetrics& m) { m.save_duration.record(61); }, "nimbra_save_duration_seconds", "60",
       "+Inf"},
      {"2.5e9 B/s", [](const CoreMetrics& m) { m.ssd_write_throughput.record(2.5e9); },
       "nimbra_ssd_write_throughput_bytes_per_second", "2000000000", "3000000000"},
      {"0.5 s exactly", [](const CoreMetrics& m) { m.load_duration.record(0.5); }, "nimbra_load_duration_seconds",
       "0.25", "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new provider for each case, since two cases record into the same histogram and would
    // otherwise add up: after 0.3, the 61 case would find 1 at le="60".
    auto provider = otel::MeterProvider::create(otel::Resource{});
    c.record(CoreMetrics(provider->meter(kMeterName)));
    const std::string text = otel::prometheus::encode_text(provider->collect());
    EXPECT_EQ(bucket_line(text, c.family, c.below), "0");
    EXPECT_EQ(bucket_line(text, c.family, c.bucket), "1");
  }
}

// ---- the process-wide registry (the test environment installed the provider) ----

std::optional<std::uint64_t> u64_point(const otel::ResourceMetrics& snapshot, std::string_view name,
                                       const otel::AttributeSet& attributes) {
  // Finds the value of the counter's point with exactly these attributes. nullopt means that the
  // metric or the point does not exist, which callers need to tell apart from a point whose value
  // is 0.
  const auto* metric = otel::find_metric(snapshot, name);
  if (metric == nullptr) return std::nullopt;
  for (const auto& point : std::get<otel::SumData>(metric->data).points) {
    if (point.attributes == attributes) return std::get<std::uint64_t>(point.value);
  }
  return std::nullopt;
}

TEST(CoreMetricsRegistry, CreatedOnceAndBoundToTheProviderOfItsFirstCall) {
  // Sized up front, so the references held by the threads stay valid and each thread writes only
  // its own element.
  std::vector<const CoreMetrics*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &core_metrics(); });
  // All slots are read only after the joins, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);

  const auto provider = testing::test_meter_provider();
  // Other tests in this binary may already have counted failures, or none may have, in which case
  // there is no point yet and 0 is the base.
  const auto before = u64_point(provider->collect(), "nimbra_load_failures", {}).value_or(0);

  // Another global provider does not move the registry.
  auto other = otel::MeterProvider::create();
  otel::set_global_meter_provider(other);
  EXPECT_EQ(&core_metrics(), seen[0]);
  // Recorded while the other provider is the global one, so the checks below can tell which of the
  // two received it.
  core_metrics().load_failures.add(2);
  // Put back before the remaining checks, so that later tests find the shared provider again. The
  // check above is non-fatal and cannot skip this line.
  otel::set_global_meter_provider(provider);

  // Compares an optional with a number, so a missing point fails as well as a wrong count.
  EXPECT_EQ(u64_point(provider->collect(), "nimbra_load_failures", {}), before + 2);
  EXPECT_TRUE(other->collect().scope_metrics.empty());
}

TEST(CoreMetricsRegistry, TierAttributionRecordsOnlyNonZeroTiers) {
  const auto provider = testing::test_meter_provider();
  const auto before = provider->collect();
  // The arguments are ram, rdma, ssd and miss, so rdma is the tier that gets nothing.
  record_cache_tier_block_requests(3, 0, 2, 1);
  const auto after = provider->collect();

  // Growth of one tier's count between the two snapshots; a point missing on either side counts as
  // 0.
  const auto delta = [&](const otel::AttributeSet& tier) {
    return u64_point(after, "nimbra_cache_tier_block_requests", tier).value_or(0) -
           u64_point(before, "nimbra_cache_tier_block_requests", tier).value_or(0);
  };
  EXPECT_EQ(delta(TIER_RAM), 3u);
  // This holds for an absent point as well as for one of value 0, so it cannot show by itself that
  // nothing was added; the check at the end does.
  EXPECT_EQ(delta(TIER_RDMA), 0u);
  EXPECT_EQ(delta(TIER_SSD), 2u);
  EXPECT_EQ(delta(TIER_MISS), 1u);
  // No zero data point appears for the tier that got nothing.
  if (!u64_point(before, "nimbra_cache_tier_block_requests", TIER_RDMA)) {
    // Only meaningful if the tier had no point before: one created earlier in the process could
    // still appear in the later snapshot.
    EXPECT_FALSE(u64_point(after, "nimbra_cache_tier_block_requests", TIER_RDMA));
  }
}

TEST(TierAttributes, OneConstantSetPerTier) {
  EXPECT_EQ(TIER_RAM.get(), (otel::AttributeSet{{"tier", "ram"}}));
  EXPECT_EQ(TIER_RDMA.get(), (otel::AttributeSet{{"tier", "rdma"}}));
  EXPECT_EQ(TIER_SSD.get(), (otel::AttributeSet{{"tier", "ssd"}}));
  EXPECT_EQ(TIER_MISS.get(), (otel::AttributeSet{{"tier", "miss"}}));
  // Compares addresses, not contents: the constant must hand out the very set that
  // tier_attributes() keeps.
  EXPECT_EQ(&TIER_SSD.get(), &tier_attributes(CacheTier::kSsd));  // built once, then reused
}

}  // namespace
}  // namespace nimbra::core::metrics
