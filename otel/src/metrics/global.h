// The process-wide meter provider.
//
// Until a provider is installed, the global provider is an inert one: meters
// taken from it make instruments that record nothing at the cost of one
// branch per call. Installing a provider affects only instruments made
// afterwards; every instrument stays bound to the provider that was current
// when it was made.
//
// Thread safety: all functions may be called concurrently. The slot holds a
// shared handle; a replaced provider lives on while others hold it.
#pragma once

#include <memory>
#include <string_view>

#include "otel/src/metrics/meter.h"
#include "otel/src/metrics/meter_provider.h"

namespace nimbra::otel {

std::shared_ptr<MeterProvider> global_meter_provider();

// A null provider restores the inert default.
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

// global_meter_provider()->meter(name, version).
Meter global_meter(std::string_view name, std::string_view version = {});

}  // namespace nimbra::otel
