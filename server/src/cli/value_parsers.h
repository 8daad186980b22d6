// The program's own parsers of command-line values. Each takes one value (for
// a list option, one comma-separated piece) and returns the value or the
// refusal text that the usage error quotes. All are pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/error/result.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::server::cli {

// A byte count: a decimal number (fractions allowed, sign checked) and an
// optional unit b, kb, mb, gb or tb (powers of 1024, any case, blanks
// allowed around and between). Truncated toward zero; 2^64 bytes or more
// give the largest count. Refusals: "Invalid number: '<number part>'",
// "Memory size cannot be negative", "Unknown unit: '<unit>'. Use kb, mb, gb,
// or tb".
[[nodiscard]] common::TextResult<std::uint64_t> parse_memory_size(std::string_view text);

// A fraction in 0.0 to 1.0 (standard float syntax, no blanks). Refusal beyond
// the reader's own: "sample rate must be between 0.0 and 1.0, got <value>".
[[nodiscard]] common::TextResult<double> parse_sample_rate(std::string_view text);

// 4 to 18. Refusal beyond the reader's own: "HLL bucket_bits must be in
// 4..=18, got <value>".
[[nodiscard]] common::TextResult<std::uint8_t> parse_hll_bucket_bits(std::string_view text);

// The engine's transfer mode, by the engine's own parser of its name (the
// text untrimmed): "direct" or "memcpy", or "kernel", in any ASCII case.
[[nodiscard]] common::TextResult<core::TransferMode> parse_transfer_mode(std::string_view text);

// A NIC name with blanks trimmed; refuses an empty one with "--nics contains
// an empty NIC name".
[[nodiscard]] common::TextResult<std::string> parse_nic_name(std::string_view text);

}  // namespace nimbra::server::cli
