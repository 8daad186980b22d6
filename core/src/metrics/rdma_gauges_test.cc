/*
 * Follows one registration from the call to the collected value: a null engine, a first and a
 * second one are offered in turn, and the snapshot must show the first.
 */
#include "core/src/metrics/rdma_gauges.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/src/metrics/meter_provider_for_test.h"
#include "otel/src/metrics/meter_provider.h"

namespace nimbra::core::metrics {
namespace {

// The count is atomic because a collecting thread may read it while a test changes it.
class FakeEngine final : public QueuePairCounter {
 public:
  explicit FakeEngine(std::uint64_t qps) : qps_(qps) {}
  std::uint64_t num_qps() const override { return qps_.load(); }
  void set(std::uint64_t qps) { qps_ = qps; }

 private:
  std::atomic<std::uint64_t> qps_;
};

// The registration is once per process: this is the only test that makes it.
TEST(RdmaGauges, FirstEngineIsKeptAndLaterRegistrationsIgnored) {
  register_rdma_gauges(nullptr);  // ignored; leaves the registration open

  auto first = std::make_shared<FakeEngine>(7);
  auto second = std::make_shared<FakeEngine>(99);
  register_rdma_gauges(first);
  register_rdma_gauges(second);
  // One reference is the local variable, the other the callback's. The conversion to the base
  // pointer shares the same count.
  EXPECT_EQ(first.use_count(), 2);   // held by the gauge callback
  EXPECT_EQ(second.use_count(), 1);  // let go at once

  const auto provider = testing::test_meter_provider();
  auto snapshot = provider->collect();
  // Counted over all scopes, so a second gauge under another meter would be noticed too.
  std::size_t gauges = 0;
  for (const auto& scope : snapshot.scope_metrics) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != "nimbra_rdma_qps") continue;
      ++gauges;
      EXPECT_EQ(scope.scope.name, "nimbra-core");
      EXPECT_EQ(metric.description, "Active RC queue pairs across all RDMA NICs");
      EXPECT_EQ(metric.unit, "");
      const auto& points = std::get<otel::GaugeData>(metric.data).points;
      ASSERT_EQ(points.size(), 1u);
      EXPECT_TRUE(points[0].attributes.empty());
      EXPECT_EQ(std::get<std::uint64_t>(points[0].value), 7u);
    }
  }
  EXPECT_EQ(gauges, 1u);

  // The gauge must now give 12 instead of 7, which a value stored at registration would not.
  first->set(12);  // read at every collection
  snapshot = provider->collect();
  const auto* metric = otel::find_metric(snapshot, "nimbra_rdma_qps");
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(std::get<otel::GaugeData>(metric->data).points.at(0).value), 12u);
}

}  // namespace
}  // namespace nimbra::core::metrics
