/*
 * Holds the tests' single meter provider and makes it the global one from a GoogleTest
 * environment.
 */
#include "core/src/metrics/meter_provider_for_test.h"

#include <gtest/gtest.h>

#include "otel/src/metrics/global.h"

namespace nimbra::core::metrics::testing {
namespace {

class MeterProviderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { otel::set_global_meter_provider(test_meter_provider()); }
};

// GoogleTest takes ownership of the environment, so nothing deletes it here.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MeterProviderEnvironment);

}  // namespace

std::shared_ptr<otel::MeterProvider> test_meter_provider() {
  // Created on the first call, whichever caller that is.
  static const auto provider = otel::MeterProvider::create(otel::Resource{});
  return provider;
}

}  // namespace nimbra::core::metrics::testing
