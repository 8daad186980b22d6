// For the core's tests: the meter provider that the test binary installs as
// the global provider before any test runs (a GoogleTest environment in
// test_meter_provider_test.cc), so the process-wide registry core_metrics()
// reports to it. Tests read what the core recorded with
// test_meter_provider()->collect(). The registry lives for the whole process,
// so tests compare counts before and after what they do.
#pragma once

#include <memory>

#include "otel/src/metrics/meter_provider.h"

namespace nimbra::core::metrics::testing {

std::shared_ptr<otel::MeterProvider> test_meter_provider();

}  // namespace nimbra::core::metrics::testing
