// Fuzz target: the command line's own value parsers.
//
// Input: one selector byte (which parser), then the value text. Checked on
// every input: each parser either returns a value within its documented
// range or a non-empty refusal text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/src/cli/hll_windows.h"
#include "server/src/cli/socket_address.h"
#include "server/src/cli/value_parsers.h"

namespace {

namespace cli = nimbra::server::cli;

using nimbra::fuzz::check;

// An accepted value passes here as well as a refusal with a non-empty error, so only a refusal
// with an empty text yields false. Each case calls it first and then judges the accepted value
// under `!r ||` or `if (r)`, because a refusal holds no value to read.
template <class R>
bool refused_with_text(const R& r) {
  return r.has_value() || !r.error().empty();
}

}  // namespace

// The first byte picks the parser through its remainder by 8, so 13 goes to case 5 and 255 to the
// default, which only remainder 7 reaches. Changing the divisor or the case order changes what
// existing corpus inputs exercise.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input gives an empty text, so the parsers are run on that too. The view points
  // straight into the fuzzer's buffer and has no terminating NUL.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto r = cli::parse_memory_size(text);
      check(refused_with_text(r), "parse_memory_size refused without a text");
      break;
    }
    case 1: {
      auto r = cli::parse_sample_rate(text);
      check(refused_with_text(r), "parse_sample_rate refused without a text");
      // Both comparisons are false for NaN, so an accepted NaN fails this check too.
      check(!r || (*r >= 0.0 && *r <= 1.0), "parse_sample_rate accepted a value outside 0..1");
      break;
    }
    case 2: {
      auto r = cli::parse_hll_bucket_bits(text);
      check(refused_with_text(r), "parse_hll_bucket_bits refused without a text");
      check(!r || (*r >= 4 && *r <= 18), "parse_hll_bucket_bits accepted a value outside 4..18");
      break;
    }
    case 3: {
      auto r = cli::parse_transfer_mode(text);
      check(refused_with_text(r), "parse_transfer_mode refused without a text");
      break;
    }
    case 4: {
      auto r = cli::parse_nic_name(text);
      check(refused_with_text(r), "parse_nic_name refused without a text");
      check(!r || !r->empty(), "parse_nic_name accepted an empty name");
      break;
    }
    case 5: {
      auto r = cli::parse_socket_address(text);
      check(refused_with_text(r), "parse_socket_address refused without a text");
      break;
    }
    case 6: {
      auto r = cli::parse_hll_windows(text);
      check(refused_with_text(r), "parse_hll_windows refused without a text");
      if (r) {
        for (std::size_t i = 0; i < r->size(); ++i) {
          const cli::HllWindow& w = (*r)[i];
          check(w.seconds >= 60, "parse_hll_windows accepted a window under a minute");
          check(cli::format_hll_window_label(w.seconds) == w.label, "a window's label is not canonical");
          // Comparing each window only with those before it covers every pair once.
          for (std::size_t j = 0; j < i; ++j) check((*r)[j].seconds != w.seconds, "two windows of one length");
        }
      }
      break;
    }
    default: {
      auto r = cli::parse_hll_windows_arg(text);
      check(refused_with_text(r), "parse_hll_windows_arg refused without a text");
      break;
    }
  }
  return 0;
}
