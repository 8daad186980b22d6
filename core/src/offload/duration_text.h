// A duration as the timing log lines print it: a decimal number and the
// largest unit (ns, µs, ms, s) that keeps the integer part non-zero, the
// fraction without trailing zeros: "0ns", "850ns", "12.5µs", "1.234567ms",
// "2s".
#pragma once

#include <chrono>
#include <string>

namespace nimbra::core::offload {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace nimbra::core::offload
