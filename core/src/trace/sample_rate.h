// The process-wide trace sampling rate, in thousandths (0 to 1000).
//
// SAMPLE_RATE_PERMILLE starts at 0; set_trace_sample_rate() stores into it
// once at start-up. Nothing in the server reads it yet; it is kept for
// tracing components and for what the command line asked.
//
// Thread safety: one atomic 32-bit store and load.
#pragma once

#include <atomic>
#include <cstdint>

namespace nimbra::core::trace {

extern std::atomic<std::uint32_t> SAMPLE_RATE_PERMILLE;

// Stores trunc(clamp(rate * 1000, 0, 1000)); NaN stores 0.
void set_trace_sample_rate(double rate);

}  // namespace nimbra::core::trace
