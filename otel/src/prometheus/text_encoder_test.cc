/*
 * Fixes the exact exposition text of encode_text by recording through real meters, collecting a
 * snapshot and comparing the whole output as one string. Cases about a single meter go through
 * text_of, which builds a new provider per call, so no series carries over from one case to the
 * next. Tests about scopes, resources and merged families build their own provider because they
 * need several meters or resource attributes. Since whole strings are compared, a change in family
 * order, label order, escaping, name suffixes or number form shows up here. format_float is also
 * tested directly.
 */
#include "otel/src/prometheus/text_encoder.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "otel/src/metrics/meter_provider.h"

namespace nimbra::otel::prometheus {
namespace {

// One provider without resource attributes, so only the metric shows.
std::string text_of(const std::function<void(const Meter&)>& record, TextEncoderOptions options = {}) {
  // The empty Resource is what keeps target_info out of the expected texts: without_target_info
  // stays false in the cases that use this helper.
  auto provider = MeterProvider::create(Resource{});
  record(provider->meter("test"));
  return encode_text(provider->collect(), options);
}

// A table of recordings, each with its complete text. Metadata lines follow from the row: one
// without a description expects no HELP line, only TYPE.
TEST(EncodeText, EachInstrumentKind) {
  struct Case {
    // Printed when the row fails; it takes no part in the encoding.
    std::string_view label;
    std::function<void(const Meter&)> record;
    // The whole output, so a surplus line fails as surely as a missing one. The last row expects
    // nothing at all: an instrument without data points yields no family, not even a TYPE line.
    std::string_view expected;
  };
  const Case cases[] = {
      {"counter",
       [](const Meter& m) {
         // The name already ends in the unit, so "bytes" is not appended again; the counter suffix
         // _total still is.
         m.create_u64_counter("nimbra_save_bytes", {.description = "Total bytes saved", .unit = "bytes"}).add(42);
       },
       "# HELP nimbra_save_bytes_total Total bytes saved\n"
       "# TYPE nimbra_save_bytes_total counter\n"
       "nimbra_save_bytes_total 42\n"},
      {"counter keeps all 64 bits",
       [](const Meter& m) {
         auto c = m.create_u64_counter("big");
         // (2^64 - 2) + 1 = 18446744073709551615, the largest 64-bit value. A double cannot hold
         // it and would round to 18446744073709551616, so this row fails if the sum ever passes
         // through floating point.
         c.add(std::numeric_limits<std::uint64_t>::max() - 1);
         c.add(1);
       },
       "# TYPE big_total counter\n"
       "big_total 18446744073709551615\n"},
      {"up-down counter is a gauge",
       [](const Meter& m) {
         auto c = m.create_i64_up_down_counter("nimbra_pool_used_bytes",
                                               {.description = "Current pinned pool usage in bytes", .unit = "bytes"});
         // 10 - 13 = -3. The sum may go below zero and down again, which a Prometheus counter must
         // not, hence the gauge type and no _total suffix.
         c.add(10);
         c.add(-13);
       },
       "# HELP nimbra_pool_used_bytes Current pinned pool usage in bytes\n"
       "# TYPE nimbra_pool_used_bytes gauge\n"
       "nimbra_pool_used_bytes -3\n"},
      {"histogram",
       [](const Meter& m) {
         // The unit "s" is spelled out as the suffix _seconds, which comes before _bucket, _sum
         // and _count.
         auto h = m.create_f64_histogram(
             "nimbra_rpc_duration",
             {.description = "RPC latency in seconds", .unit = "s", .boundaries = {0.5, 1.0, 2.0}});
         // For "save", 0.25 falls under the first bound and 3.0 is above the last one, so the
         // cumulative buckets read 1, 1, 1, 2 and the sum is 3.25.
         h.record(0.25, {{"method", "save"}});
         h.record(3.0, {{"method", "save"}});
         // A value equal to a bound belongs to that bound's bucket, so 1.0 gives 0, 1, 1, 1. This
         // series is recorded last but printed first, because "load" sorts before "save".
         h.record(1.0, {{"method", "load"}});
       },
       "# HELP nimbra_rpc_duration_seconds RPC latency in seconds\n"
       "# TYPE nimbra_rpc_duration_seconds histogram\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"load\",le=\"0.5\"} 0\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"load\",le=\"1\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"load\",le=\"2\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"load\",le=\"+Inf\"} 1\n"
       "nimbra_rpc_duration_seconds_sum{method=\"load\"} 1\n"
       "nimbra_rpc_duration_seconds_count{method=\"load\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"save\",le=\"0.5\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"save\",le=\"1\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"save\",le=\"2\"} 1\n"
       "nimbra_rpc_duration_seconds_bucket{method=\"save\",le=\"+Inf\"} 2\n"
       "nimbra_rpc_duration_seconds_sum{method=\"save\"} 3.25\n"
       "nimbra_rpc_duration_seconds_count{method=\"save\"} 2\n"},
      {"histogram with large bounds",
       [](const Meter& m) {
         // Bounds and sum must print as plain digits, not as 1e+09. 2.5e9 lies between the two
         // bounds, giving 0, 1, 1, and the unit "bytes/s" turns into _bytes_per_second.
         m.create_f64_histogram("tp", {.unit = "bytes/s", .boundaries = {1e9, 3e9}}).record(2.5e9);
       },
       "# TYPE tp_bytes_per_second histogram\n"
       "tp_bytes_per_second_bucket{le=\"1000000000\"} 0\n"
       "tp_bytes_per_second_bucket{le=\"3000000000\"} 1\n"
       "tp_bytes_per_second_bucket{le=\"+Inf\"} 1\n"
       "tp_bytes_per_second_sum 2500000000\n"
       "tp_bytes_per_second_count 1\n"},
      {"histogram attribute named le is dropped",
       [](const Meter& m) { m.create_f64_histogram("h", {.boundaries = {1.0}}).record(2, {{"le", "x"}}); },
       "# TYPE h histogram\n"
       "h_bucket{le=\"1\"} 0\n"
       "h_bucket{le=\"+Inf\"} 1\n"
       "h_sum 2\n"
       "h_count 1\n"},
      {"u64 gauge",
       [](const Meter& m) {
         // With no unit and no counter suffix to add, the instrument name is printed unchanged.
         // The 3 has no source other than the callback.
         m.create_u64_observable_gauge("nimbra_rdma_qps",
                                       {.description = "Active RC queue pairs across all RDMA NICs"},
                                       [](U64Observer& o) { o.observe(3); });
       },
       "# HELP nimbra_rdma_qps Active RC queue pairs across all RDMA NICs\n"
       "# TYPE nimbra_rdma_qps gauge\n"
       "nimbra_rdma_qps 3\n"},
      {"i64 gauge with a unit",
       [](const Meter& m) {
         // The unit code "Cel" becomes the suffix _celsius, and the negative integer keeps its
         // sign.
         m.create_i64_observable_gauge("temperature", {.unit = "Cel"}, [](I64Observer& o) { o.observe(-4); });
       },
       "# TYPE temperature_celsius gauge\n"
       "temperature_celsius -4\n"},
      {"f64 gauge with attributes, samples sorted by labels",
       [](const Meter& m) {
         // Observed as 1h then 15m, but printed the other way round: label values are compared as
         // text, not as durations, and '5' sorts before 'h' at the second character.
         m.create_f64_observable_gauge("nimbra_hll_cardinality", {}, [](F64Observer& o) {
           o.observe(30, {{"window", "1h"}});
           o.observe(12.5, {{"window", "15m"}});
         });
       },
       "# TYPE nimbra_hll_cardinality gauge\n"
       "nimbra_hll_cardinality{window=\"15m\"} 12.5\n"
       "nimbra_hll_cardinality{window=\"1h\"} 30\n"},
      {"ratio gauge",
       [](const Meter& m) {
         // On a gauge the dimensionless unit "1" becomes the suffix _ratio.
         m.create_f64_observable_gauge("hit", {.unit = "1"}, [](F64Observer& o) { o.observe(0.25); });
       },
       "# TYPE hit_ratio gauge\n"
       "hit_ratio 0.25\n"},
      {"non-finite gauge values",
       [](const Meter& m) {
         // The label k gives each value its own series and fixes the output order. Comparing text
         // also makes NaN testable, which as a number never equals itself.
         m.create_f64_observable_gauge("odd", {}, [](F64Observer& o) {
           o.observe(std::numeric_limits<double>::infinity(), {{"k", "a"}});
           o.observe(-std::numeric_limits<double>::infinity(), {{"k", "b"}});
           o.observe(std::numeric_limits<double>::quiet_NaN(), {{"k", "c"}});
         });
       },
       "# TYPE odd gauge\n"
       "odd{k=\"a\"} +Inf\n"
       "odd{k=\"b\"} -Inf\n"
       "odd{k=\"c\"} NaN\n"},
      {"attribute value types",
       [](const Meter& m) {
         // Label values are text whatever the attribute's type: the bool prints as true and the
         // double in the same short form as a sample. std::int64_t is spelled out because a bare
         // -7 would be an int.
         m.create_u64_counter("typed").add(1, {{"b", true}, {"d", 0.5}, {"i", std::int64_t{-7}}, {"s", "x"}});
       },
       "# TYPE typed_total counter\n"
       "typed_total{b=\"true\",d=\"0.5\",i=\"-7\",s=\"x\"} 1\n"},
      {"nothing recorded",
       [](const Meter& m) { m.create_u64_counter("idle"); },
       ""},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, so the loop has to bind c by reference; with a
    // copy the subtraction would be meaningless.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // Scope labels are off for the whole table, so the expected samples show just the attributes
    // recorded in the row.
    EXPECT_EQ(text_of(c.record, {.without_scope_info = true}), c.expected) << c.label;
  }
}

TEST(EncodeText, ScopeLabelsScopeInfoAndTargetInfo) {
  // Keys are given as service.name, host.id and come out in target_info as host_id, service_name:
  // dots become underscores and the labels are sorted.
  auto provider = MeterProvider::create(Resource{
      .attributes = {{"service.name", "nimbo-engine-server"}, {"host.id", "h1"}},
  });
  provider->meter("nimbra-core", "0.22.8")
      .create_u64_counter("nimbra_cache_block_hits", {.description = "Complete blocks found in cache (cache hit)"})
      .add(5, {{"tier", "ram"}});
  // This meter has no version, so its samples and its otel_scope_info line lack otel_scope_version
  // instead of carrying an empty one. The attributes are passed status first, yet printed sorted,
  // with otel_scope_name between method and status rather than appended.
  provider->meter("nimbra_server_rpc")
      .create_u64_counter("nimbra_rpc_requests", {.description = "Total RPC requests handled by nimbra server"})
      .add(1, {{"status", "ok"}, {"method", "save"}});

  // otel_scope_info and target_info stand at the end here through name order alone: "nimbra..."
  // sorts before "otel...", and that before "target...".
  EXPECT_EQ(encode_text(provider->collect()),
            "# HELP nimbra_cache_block_hits_total Complete blocks found in cache (cache hit)\n"
            "# TYPE nimbra_cache_block_hits_total counter\n"
            "nimbra_cache_block_hits_total{otel_scope_name=\"nimbra-core\",otel_scope_version=\"0.22.8\","
            "tier=\"ram\"} 5\n"
            "# HELP nimbra_rpc_requests_total Total RPC requests handled by nimbra server\n"
            "# TYPE nimbra_rpc_requests_total counter\n"
            "nimbra_rpc_requests_total{method=\"save\",otel_scope_name=\"nimbra_server_rpc\",status=\"ok\"} 1\n"
            "# HELP otel_scope_info Instrumentation Scope metadata\n"
            "# TYPE otel_scope_info gauge\n"
            "otel_scope_info{otel_scope_name=\"nimbra-core\",otel_scope_version=\"0.22.8\"} 1\n"
            "otel_scope_info{otel_scope_name=\"nimbra_server_rpc\"} 1\n"
            "# HELP target_info Target metadata\n"
            "# TYPE target_info gauge\n"
            "target_info{host_id=\"h1\",service_name=\"nimbo-engine-server\"} 1\n");

  // A second collect() of the same provider still reports 5 and 1, so collecting does not reset
  // the sums. The single scope option removes both the scope labels and the otel_scope_info
  // family.
  EXPECT_EQ(encode_text(provider->collect(), {.without_target_info = true, .without_scope_info = true}),
            "# HELP nimbra_cache_block_hits_total Complete blocks found in cache (cache hit)\n"
            "# TYPE nimbra_cache_block_hits_total counter\n"
            "nimbra_cache_block_hits_total{tier=\"ram\"} 5\n"
            "# HELP nimbra_rpc_requests_total Total RPC requests handled by nimbra server\n"
            "# TYPE nimbra_rpc_requests_total counter\n"
            "nimbra_rpc_requests_total{method=\"save\",status=\"ok\"} 1\n");
}

TEST(EncodeText, EscapesHelpAndLabelValues) {
  const std::string text = text_of(
      [](const Meter& m) {
        // The two escaping rules differ in the quote: HELP text keeps "error" in bare quotes,
        // while the label value turns a quote into \". Backslash and line feed are escaped in
        // both. The expected literals look doubled because C++ escapes them once more.
        m.create_u64_counter(
             "nimbra_cache_tier_block_requests",
             {.description = "by tier (tier=ram|rdma|ssd|miss); see x{status=\"error\"} and C:\\path\nnext"})
            .add(1, {{"v", "a\"b\\c\nd"}});
      },
      {.without_scope_info = true});
  EXPECT_EQ(text,
            "# HELP nimbra_cache_tier_block_requests_total by tier (tier=ram|rdma|ssd|miss); see "
            "x{status=\"error\"} and C:\\\\path\\nnext\n"
            "# TYPE nimbra_cache_tier_block_requests_total counter\n"
            "nimbra_cache_tier_block_requests_total{v=\"a\\\"b\\\\c\\nd\"} 1\n");
}

// Covers two ways in which metrics from separate scopes meet under one family name: with the same
// type they merge, with another type the later one is dropped.
TEST(EncodeText, SameFamilyFromTwoScopesIsMergedAndTypeConflictsLeftOut) {
  auto provider = MeterProvider::create(Resource{});
  // This meter is made first and its description becomes the HELP text, although scope "a" comes
  // first among the samples. The choice of description therefore does not follow the sample order.
  provider->meter("b").create_u64_counter("jobs", {.description = "first"}).add(2);
  provider->meter("a").create_u64_counter("jobs", {.description = "second"}).add(1);
  // "jobs" gains _total as a counter, whereas an up-down counter gets no suffix, so both end up as
  // jobs_total. The family is already a counter, so the value 9 must not appear.
  provider->meter("c").create_i64_up_down_counter("jobs_total").add(9);  // a gauge named like the counter
  // Scope "c" is still listed in otel_scope_info although its one metric was left out of the text.
  EXPECT_EQ(encode_text(provider->collect()),
            "# HELP jobs_total first\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{otel_scope_name=\"a\"} 1\n"
            "jobs_total{otel_scope_name=\"b\"} 2\n"
            "# HELP otel_scope_info Instrumentation Scope metadata\n"
            "# TYPE otel_scope_info gauge\n"
            "otel_scope_info{otel_scope_name=\"a\"} 1\n"
            "otel_scope_info{otel_scope_name=\"b\"} 1\n"
            "otel_scope_info{otel_scope_name=\"c\"} 1\n");
}

TEST(EncodeText, AttributeKeysThatSanitiseAlikeJoinTheirValues) {
  // Both keys become a_b, and a sample may not carry the same label name twice. The values are
  // joined with a semicolon, so neither is lost: "1" and "2" give "1;2".
  const std::string text = text_of(
      [](const Meter& m) { m.create_u64_counter("c").add(1, {{"a.b", "1"}, {"a_b", "2"}}); },
      {.without_scope_info = true});
  EXPECT_EQ(text, "# TYPE c_total counter\nc_total{a_b=\"1;2\"} 1\n");
}

// Whole numbers print without a decimal point, and neither 4e10 nor 0.0005 switches to an
// exponent.
TEST(FormatFloat, ShortestRoundTripForms) {
  EXPECT_EQ(format_float(0.01), "0.01");
  EXPECT_EQ(format_float(60.0), "60");
  EXPECT_EQ(format_float(4e10), "40000000000");
  EXPECT_EQ(format_float(0.0005), "0.0005");
  EXPECT_EQ(format_float(-2.5), "-2.5");
}

}  // namespace
}  // namespace nimbra::otel::prometheus
