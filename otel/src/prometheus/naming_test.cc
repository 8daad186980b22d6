/*
 * Pins down the exact names produced for metrics and labels. The main test is a table of name,
 * unit and kind with the expected family name, each row turned into a metric by metric_of().
 * Smaller tests cover the two options that switch suffixes off and the label rules, which differ
 * from the metric rules in prefixes and colons.
 */
#include "otel/src/prometheus/naming.h"

#include <gtest/gtest.h>

namespace nimbra::otel::prometheus {
namespace {

// Fills in `data` to match the kind because the naming code tells counters and gauges apart by the
// data variant and the monotonic flag, not by `kind`. The points stay empty, as naming does not
// look at them.
Metric metric_of(std::string_view name, std::string_view unit, InstrumentKind kind) {
  Metric metric;
  metric.name = std::string(name);
  metric.unit = std::string(unit);
  metric.kind = kind;
  switch (kind) {
    case InstrumentKind::kCounter: metric.data = SumData{.monotonic = true}; break;
    case InstrumentKind::kUpDownCounter: metric.data = SumData{.monotonic = false}; break;
    case InstrumentKind::kHistogram: metric.data = HistogramData{}; break;
    case InstrumentKind::kObservableGauge: metric.data = GaugeData{}; break;
  }
  return metric;
}

TEST(MetricFamilyName, UnitAndCounterSuffixes) {
  using K = InstrumentKind;
  struct Case {
    std::string_view name;
    std::string_view unit;
    K kind;
    std::string_view expected;
  };
  // The rows repeat a name or unit under different kinds on purpose: "hit" with unit "1" gains
  // "_ratio" as a gauge but nothing as an up-down counter. A new rule is best covered by a row for
  // each kind it treats differently.
  const Case cases[] = {
      // Unit words.
      {"nimbra_save_duration", "s", K::kHistogram, "nimbra_save_duration_seconds"},
      {"rpc_latency", "ms", K::kHistogram, "rpc_latency_milliseconds"},
      {"heap", "By", K::kUpDownCounter, "heap_bytes"},
      {"heap", "bytes", K::kUpDownCounter, "heap_bytes"},
      {"nimbra_ssd_write_throughput", "bytes/s", K::kHistogram,
       "nimbra_ssd_write_throughput_bytes_per_second"},
      {"net", "By/s", K::kObservableGauge, "net_bytes_per_second"},
      {"rate", "1/s", K::kObservableGauge, "rate_per_second"},
      {"requests", "{request}", K::kCounter, "requests_total"},
      {"temp", "Cel", K::kObservableGauge, "temp_celsius"},
      // "1" is a ratio on gauges only.
      {"hit", "1", K::kObservableGauge, "hit_ratio"},
      {"hit", "1", K::kUpDownCounter, "hit"},
      {"hits", "1", K::kCounter, "hits_total"},
      // A unit already at the end is not appended again.
      {"nimbra_pool_capacity_bytes", "bytes", K::kUpDownCounter, "nimbra_pool_capacity_bytes"},
      {"nimbra_save_bytes", "bytes", K::kCounter, "nimbra_save_bytes_total"},
      {"wait_seconds", "s", K::kHistogram, "wait_seconds"},
      // "_total" is never doubled and always comes last.
      {"nimbra_transfer_lock_timeouts_total", "", K::kCounter, "nimbra_transfer_lock_timeouts_total"},
      {"nimbra_rdma_fetch_total", "", K::kCounter, "nimbra_rdma_fetch_total"},
      {"busy_total", "s", K::kCounter, "busy_seconds_total"},
      {"nimbra_cache_block_hits", "", K::kCounter, "nimbra_cache_block_hits_total"},
      {"gauge_total", "", K::kObservableGauge, "gauge_total"},
      // Sanitising.
      {"http.server.duration", "s", K::kHistogram, "http_server_duration_seconds"},
      {"9lives", "", K::kObservableGauge, "_9lives"},
      {"a-b/c:d", "", K::kObservableGauge, "a_b_c:d"},
      {"caf\xc3\xa9", "", K::kObservableGauge, "caf_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch does not stop the loop, so one run reports every failing row, with its name and
    // unit.
    EXPECT_EQ(metric_family_name(metric_of(c.name, c.unit, c.kind)), c.expected)
        << c.name << " [" << c.unit << "]";
  }
}

TEST(MetricFamilyName, OptionsTurnSuffixesOff) {
  // With default options this metric would be "busy_seconds_total"; each option below removes its
  // own suffix and leaves the other in place.
  const Metric m = metric_of("busy", "s", InstrumentKind::kCounter);
  EXPECT_EQ(metric_family_name(m, {.without_units = true}), "busy_total");
  EXPECT_EQ(metric_family_name(m, {.without_counter_suffixes = true}), "busy_seconds");
}

TEST(SanitizeLabelName, InvalidCharactersAndReservedPrefixes) {
  EXPECT_EQ(sanitize_label_name("service.name"), "service_name");
  EXPECT_EQ(sanitize_label_name("tier"), "tier");
  EXPECT_EQ(sanitize_label_name("0day"), "key_0day");
  EXPECT_EQ(sanitize_label_name("__name__"), "key__name__");
  // Only a double underscore is reserved; a single leading one passes unchanged.
  EXPECT_EQ(sanitize_label_name("_private"), "_private");
  // Colons are valid in metric names, where "a-b/c:d" keeps its colon, but not in label names.
  EXPECT_EQ(sanitize_label_name("a:b"), "a_b");
}

}  // namespace
}  // namespace nimbra::otel::prometheus
