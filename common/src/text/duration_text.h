// A duration as log lines and messages print it: a decimal number and the
// largest unit (ns, µs, ms, s) that keeps the integer part non-zero, the
// fraction without trailing zeros: "0ns", "850ns", "12.5µs", "1.234567ms",
// "2s", "3600s". A negative duration prints as "0ns".
#pragma once

#include <chrono>
#include <string>

namespace nimbra::common {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace nimbra::common
