// Test helper: the core instruments on a private meter provider, and the
// value of one sum metric.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "core/src/metrics/core_metrics.h"
#include "otel/src/metrics/meter_provider.h"
#include "otel/src/metrics/metric_data.h"

namespace nimbra::core::testing_support {

class TestMetrics {
 public:
  TestMetrics()
      : provider_(otel::MeterProvider::create()),
        core_(provider_->meter(metrics::kMeterName)) {}
  const metrics::CoreMetrics& core() const { return core_; }
  const metrics::CoreMetrics* operator->() const { return &core_; }

  // Whether the metric has received any measurement.
  bool recorded(std::string_view name) const {
    const otel::ResourceMetrics data = provider_->collect();
    return otel::find_metric(data, name) != nullptr;
  }

  // The value of the data point whose attributes are exactly {key=value}; 0
  // when there is none.
  std::int64_t sum_with(std::string_view name, std::string_view key, std::string_view value) const {
    const otel::ResourceMetrics data = provider_->collect();
    const otel::Metric* metric = otel::find_metric(data, name);
    if (metric == nullptr) return 0;
    const auto* sum = std::get_if<otel::SumData>(&metric->data);
    if (sum == nullptr) return 0;
    for (const auto& point : sum->points) {
      const auto entries = point.attributes.entries();
      if (entries.size() != 1 || entries[0].key != key) continue;
      const auto* text = std::get_if<std::string>(&entries[0].value);
      if (text == nullptr || *text != value) continue;
      return std::visit([](auto v) { return static_cast<std::int64_t>(v); }, point.value);
    }
    return 0;
  }

  // The attribute-less value of a counter or up-down counter; 0 before the
  // first measurement.
  std::int64_t sum(std::string_view name) const {
    const otel::ResourceMetrics data = provider_->collect();
    const otel::Metric* metric = otel::find_metric(data, name);
    if (metric == nullptr) return 0;
    const auto* sum = std::get_if<otel::SumData>(&metric->data);
    if (sum == nullptr || sum->points.empty()) return 0;
    return std::visit([](auto v) { return static_cast<std::int64_t>(v); }, sum->points[0].value);
  }

 private:
  std::shared_ptr<otel::MeterProvider> provider_;
  metrics::CoreMetrics core_;
};

}  // namespace nimbra::core::testing_support
