#include "server/src/metric/metrics_setup.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "otel/src/metrics/global.h"

namespace nimbra::server::metric {
namespace {

// Each test leaves the inert default provider installed again.
class MetricsSetupTest : public ::testing::Test {
 protected:
  void TearDown() override { otel::set_global_meter_provider(nullptr); }
};

TEST_F(MetricsSetupTest, WithoutExportersNothingIsInstalled) {
  for (const std::optional<std::string>& endpoint : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto state = init_metrics(false, endpoint, 0);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->provider(), nullptr);
    EXPECT_EQ(state->prometheus(), nullptr);
    EXPECT_TRUE(otel::global_meter_provider()->inert());
    EXPECT_TRUE(state->shutdown().has_value());
  }
}

TEST_F(MetricsSetupTest, PrometheusSeesWhatTheGlobalProviderRecords) {
  auto state = init_metrics(true, std::nullopt, 0);
  ASSERT_TRUE(state.has_value());
  ASSERT_NE(state->prometheus(), nullptr);
  EXPECT_EQ(otel::global_meter_provider(), state->provider());
  otel::global_meter("nimbra_server_rpc").create_u64_counter("nimbra_test_counter").add(3);
  const std::string text = state->prometheus()->gather_text();
  EXPECT_NE(text.find("nimbra_test_counter_total{otel_scope_name=\"nimbra_server_rpc\"} 3"), std::string::npos) << text;
  EXPECT_TRUE(state->shutdown().has_value());
}

TEST_F(MetricsSetupTest, AnExporterThatCannotBeBuiltInstallsNothing) {
  auto state = init_metrics(true, std::string("http://user:secret@collector:4317"), 5);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().display_text().find("secret"), std::string::npos);
  EXPECT_TRUE(otel::global_meter_provider()->inert());
}

TEST_F(MetricsSetupTest, AnOtlpEndpointGetsAPeriodicReader) {
  // Nothing listens there: the reader's final export fails at shutdown, and
  // that failure is what the teardown reports.
  auto state = init_metrics(false, std::string("http://127.0.0.1:1"), 3600);
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->provider(), nullptr);
  EXPECT_EQ(state->prometheus(), nullptr);
  otel::global_meter("nimbra_server_rpc").create_u64_counter("nimbra_test_counter").add(1);
  auto down = state->shutdown();
  EXPECT_FALSE(down.has_value());
  EXPECT_TRUE(state->shutdown().has_value());  // once only
}

}  // namespace
}  // namespace nimbra::server::metric
