/*
 * Checks the status texts, the instruments with their bucket placement, and the path from a gRPC
 * status to a stored data point. Two helpers find a point in a collected snapshot by its exact
 * attribute set, so a wrong or extra label shows up as a missing point. The bucket test uses its
 * own provider and a separate RpcMetrics, which keeps its counts apart from those of the
 * process-wide instance used in the last test.
 */
#include "otel/src/rpc/rpc_metrics.h"

#include <gtest/gtest.h>

#include "otel/src/metrics/global.h"
#include "otel/src/metrics/meter_provider.h"

namespace nimbra::otel::rpc {
namespace {

// The result points into `metrics`, so the snapshot has to outlive it. Null means either that the
// metric is absent or that no point has exactly these attributes; callers assert on it before
// reading.
const HistogramDataPoint* histogram_point(const ResourceMetrics& metrics, const AttributeSet& attributes) {
  const Metric* metric = find_metric(metrics, kDurationName);
  if (metric == nullptr) return nullptr;
  for (const auto& point : std::get<HistogramData>(metric->data).points) {
    if (point.attributes == attributes) return &point;
  }
  return nullptr;
}

// Returns 0 both for a missing metric and for a missing point. The tests expect counts of at least
// 1, so either case fails them. std::get throws if the value is not an unsigned 64-bit integer, so
// the number type is checked as well.
std::uint64_t request_count(const ResourceMetrics& metrics, const AttributeSet& attributes) {
  const Metric* metric = find_metric(metrics, kRequestsName);
  if (metric == nullptr) return 0;
  for (const auto& point : std::get<SumData>(metric->data).points) {
    if (point.attributes == attributes) return std::get<std::uint64_t>(point.value);
  }
  return 0;
}

TEST(RpcMetrics, StatusTexts) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {grpc::StatusCode::OK, "The operation completed successfully"},
      {grpc::StatusCode::CANCELLED, "The operation was cancelled"},
      {grpc::StatusCode::UNKNOWN, "Unknown error"},
      {grpc::StatusCode::INVALID_ARGUMENT, "Client specified an invalid argument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline expired before operation could complete"},
      {grpc::StatusCode::NOT_FOUND, "Some requested entity was not found"},
      {grpc::StatusCode::ALREADY_EXISTS, "Some entity that we attempted to create already exists"},
      {grpc::StatusCode::PERMISSION_DENIED,
       "The caller does not have permission to execute the specified operation"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Some resource has been exhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION,
       "The system is not in a state required for the operation's execution"},
      {grpc::StatusCode::ABORTED, "The operation was aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "Operation was attempted past the valid range"},
      {grpc::StatusCode::UNIMPLEMENTED, "Operation is not implemented or not supported"},
      {grpc::StatusCode::INTERNAL, "Internal error"},
      {grpc::StatusCode::UNAVAILABLE, "The service is currently unavailable"},
      {grpc::StatusCode::DATA_LOSS, "Unrecoverable data loss or corruption"},
      {grpc::StatusCode::UNAUTHENTICATED, "The request does not have valid authentication credentials"},
      {static_cast<grpc::StatusCode>(20), "Unknown error"},  // not a code gRPC defines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // c.text converts to a string_view, so contents are compared, not pointers. The numeric code
    // is printed because UNKNOWN and the undefined code 20 share one text.
    EXPECT_EQ(rpc_status_text(c.code), c.text) << static_cast<int>(c.code);
  }
}

TEST(RpcMetrics, InstrumentsAndBuckets) {
  auto provider = MeterProvider::create();
  const auto metrics = RpcMetrics::create(provider->meter(kRpcMeterName));
  metrics.record("save", "ok", 0.003);
  metrics.record("save", "ok", 3.0);  // above the last bound
  // Exactly the lowest bound, to check on which side of it the value is counted.
  metrics.record("save", "Client specified an invalid argument", 0.0005);
  const auto snapshot = provider->collect();

  const Metric* requests = find_metric(snapshot, kRequestsName);
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(requests->kind, InstrumentKind::kCounter);
  EXPECT_EQ(requests->description, "Total RPC requests handled by nimbra server");
  EXPECT_EQ(requests->unit, "");
  const Metric* duration = find_metric(snapshot, kDurationName);
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ(duration->description, "RPC latency in seconds");
  EXPECT_EQ(duration->unit, "s");

  // Must equal the sets record() builds, key for key, or the lookups below find nothing.
  const AttributeSet ok{{"method", "save"}, {"status", "ok"}};
  const AttributeSet invalid{{"method", "save"}, {"status", "Client specified an invalid argument"}};
  // Three calls with the same method split into 2 and 1, because the status is part of a series'
  // identity.
  EXPECT_EQ(request_count(snapshot, ok), 2u);
  EXPECT_EQ(request_count(snapshot, invalid), 1u);
  const auto* point = histogram_point(snapshot, ok);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->explicit_bounds, rpc_duration_boundaries());
  // Twelve bounds plus the overflow bucket. This is an ASSERT because the lines below index up to
  // 12, which a shorter vector would not have.
  ASSERT_EQ(point->bucket_counts.size(), 13u);
  // Counts in the snapshot are per bucket, not cumulative as in the Prometheus text: the overflow
  // bucket holds 1, where le="+Inf" would show 2.
  EXPECT_EQ(point->bucket_counts[3], 1u);   // 0.002 < 0.003 <= 0.005
  EXPECT_EQ(point->bucket_counts[12], 1u);  // the overflow bucket
  const auto* boundary = histogram_point(snapshot, invalid);
  ASSERT_NE(boundary, nullptr);
  EXPECT_EQ(boundary->bucket_counts[0], 1u);  // bounds are inclusive
}

// The only test that touches the process-wide RPC instruments: they bind to
// the global provider of their first use.
TEST(RpcMetrics, RecordRpcResultUsesTheGlobalProvider) {
  auto provider = MeterProvider::create();
  // Has to come before the first record_rpc_result, which builds the cached instruments from
  // whatever global provider is set at that time.
  set_global_meter_provider(provider);
  const auto start = std::chrono::steady_clock::now();
  record_rpc_result("health", grpc::Status::OK, start);
  // The message "no instance" must not reach the labels; the lookup below expects the fixed text
  // of the code.
  record_rpc_result("save", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no instance"), start);
  // A start in the future counts as no time at all.
  record_rpc_result("load", grpc::Status::OK, start + std::chrono::hours(1));
  // Clears the global so that it does not stay set after this test. The local `provider` is still
  // held, and the recorded points are read from it.
  set_global_meter_provider(nullptr);

  const auto snapshot = provider->collect();
  ASSERT_NE(find_metric(snapshot, kRequestsName), nullptr);
  // at() throws on an empty list, where operator[] would be undefined behaviour.
  EXPECT_EQ(snapshot.scope_metrics.at(0).scope.name, "nimbra_server_rpc");
  EXPECT_EQ(request_count(snapshot, {{"method", "health"}, {"status", "ok"}}), 1u);
  EXPECT_EQ(request_count(snapshot, {{"method", "save"},
                                     {"status", "The system is not in a state required for the "
                                                "operation's execution"}}),
            1u);
  // The call is still recorded, with its normal "ok" status, even though its start lies an hour
  // ahead.
  const auto* load = histogram_point(snapshot, {{"method", "load"}, {"status", "ok"}});
  ASSERT_NE(load, nullptr);
  // An exact comparison works because the clamped duration is precisely zero; unclamped, the sum
  // would be near -3600.
  EXPECT_EQ(load->sum, 0.0);
}

}  // namespace
}  // namespace nimbra::otel::rpc
