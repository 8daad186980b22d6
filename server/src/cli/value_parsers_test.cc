/*
 * Checks the value parsers, the window list, socket addresses, the decimal writer and the
 * saturating durations. Most tests walk a table that pairs an input with the value or the exact
 * refusal text expected, so a change of wording in a message fails here as well. Several inputs
 * break two rules at once or sit right at a limit, which pins down the order of the checks and the
 * limits themselves.
 */
#include "server/src/cli/value_parsers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "server/src/cli/duration.h"
#include "server/src/cli/hll_windows.h"
#include "server/src/cli/socket_address.h"
#include "server/src/cli/text.h"

namespace nimbra::server::cli {
namespace {

// An integer, so most expected sizes are computed without the floating-point arithmetic that the
// parser uses.
constexpr std::uint64_t kGiB = 1ULL << 30;

// Covers blanks, letter case, fractions, signs and saturation. "1.1gb" is 1181116006.4 bytes, so
// its expected value is cut to 1181116006 by the same truncating cast.
TEST(ParseMemorySize, AcceptedValues) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"30gb", 30 * kGiB},
      {"512GB", 512 * kGiB},
      {"1024", 1024},
      {"1024b", 1024},
      {"  2 kb  ", 2048},
      {"0.5kb", 512},
      {"1.5gb", 3 * kGiB / 2},
      {"1.1gb", static_cast<std::uint64_t>(1.1 * static_cast<double>(kGiB))},
      {"10 GB", 10 * kGiB},
      {"1tb", 1ULL << 40},
      {"3mb", 3ULL << 20},
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {".5kb", 512},
      {"16777216tb", UINT64_MAX},  // 2^64 bytes saturate
      {"\u00a01kb\u3000", 1024},   // Unicode blanks are trimmed too
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_memory_size(text);
    // Leaves the test on failure, because reading the value of a refused result below would not be
    // valid.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, bytes) << text;
  }
}

// The quoted number part shows where the text was cut. "abc" starts with a letter, so its number
// part is empty, just as for blank input. "10KiB" is quoted as 'kib' because the unit is
// lower-cased before it is looked up.
TEST(ParseMemorySize, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "Invalid number: ''"},
      {"", "Invalid number: ''"},
      {"   ", "Invalid number: ''"},
      {"1.2.3gb", "Invalid number: '1.2.3'"},
      {"-1gb", "Memory size cannot be negative"},
      {"-1xb", "Memory size cannot be negative"},
      {"10 g", "Unknown unit: 'g'. Use kb, mb, gb, or tb"},
      {"10KiB", "Unknown unit: 'kib'. Use kb, mb, gb, or tb"},
      {"1e5", "Unknown unit: 'e5'. Use kb, mb, gb, or tb"},
      {"1 2kb", "Invalid number: '1 2'"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_memory_size(text);
    // Has to hold before error() is read, since an accepted result carries no error.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// Unlike memory sizes, rates allow an exponent and are not trimmed, so "1e-2" is accepted and "
// 0.5" is refused.
TEST(ParseSampleRate, AcceptsFractionsAndRefusesTheRest) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"0", 0.0}, {"1", 1.0}, {"0.01", 0.01}, {"1e-2", 0.01}, {"+0.5", 0.5}, {".25", 0.25}, {"1.", 1.0}}) {
    SCOPED_TRACE(text);
    auto r = parse_sample_rate(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, value);
  }
  // The first six read as numbers and fail the range check; the last three fail in the reader and
  // keep its message. 1e300 has the single digit "1" and its point after 301 places, hence the 300
  // zeros.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"1.5", "sample rate must be between 0.0 and 1.0, got 1.5"},
      {"2", "sample rate must be between 0.0 and 1.0, got 2"},
      {"-0.1", "sample rate must be between 0.0 and 1.0, got -0.1"},
      {"NaN", "sample rate must be between 0.0 and 1.0, got NaN"},
      {"inf", "sample rate must be between 0.0 and 1.0, got inf"},
      {"1e300", "sample rate must be between 0.0 and 1.0, got 1" + std::string(300, '0')},
      {" 0.5", "invalid float literal"},
      {"0x1p-1", "invalid float literal"},
      {"", "cannot parse float from empty string"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto r = parse_sample_rate(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// Tests both ends of the range and the values just outside them.
TEST(ParseHllBucketBits, Range) {
  EXPECT_EQ(parse_hll_bucket_bits("4").value(), 4);
  EXPECT_EQ(parse_hll_bucket_bits("18").value(), 18);
  // The integer reader accepts a leading '+', unlike the port reader of socket addresses.
  EXPECT_EQ(parse_hll_bucket_bits("+14").value(), 14);
  EXPECT_EQ(parse_hll_bucket_bits("3").error(), "HLL bucket_bits must be in 4..=18, got 3");
  EXPECT_EQ(parse_hll_bucket_bits("19").error(), "HLL bucket_bits must be in 4..=18, got 19");
  // 256 is over the limit of 255 handed to the reader, so the range message is never reached.
  EXPECT_EQ(parse_hll_bucket_bits("256").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_hll_bucket_bits("-4").error(), "invalid digit found in string");
}

TEST(ParseTransferMode, Names) {
  using core::TransferMode;
  EXPECT_EQ(parse_transfer_mode("direct").value(), TransferMode::kDirect);
  // "memcpy" is a second name for the direct mode, not a mode of its own.
  EXPECT_EQ(parse_transfer_mode("MEMCPY").value(), TransferMode::kDirect);
  EXPECT_EQ(parse_transfer_mode("Kernel").value(), TransferMode::kKernel);
  // The leading blank is part of the name, as the text is not trimmed.
  EXPECT_EQ(parse_transfer_mode(" kernel").error(),
            "unknown transfer mode ' kernel' (expected 'direct' or 'kernel')");
  // The refusal quotes the name in lower case, not as it was typed.
  EXPECT_EQ(parse_transfer_mode("CUDA").error(), "unknown transfer mode 'cuda' (expected 'direct' or 'kernel')");
}

// Blanks alone and an empty text must give the same refusal.
TEST(ParseNicName, Trims) {
  EXPECT_EQ(parse_nic_name("  mlx5_0 ").value(), "mlx5_0");
  EXPECT_EQ(parse_nic_name("   ").error(), "--nics contains an empty NIC name");
  EXPECT_EQ(parse_nic_name("").error(), "--nics contains an empty NIC name");
}

// Covers each placement of the decimal point: before the digits (1e-7), among them (123.456) and
// after them (1e21).
TEST(ShortestDecimal, NoExponent) {
  EXPECT_EQ(shortest_decimal(1.5), "1.5");
  EXPECT_EQ(shortest_decimal(2.0), "2");
  EXPECT_EQ(shortest_decimal(-0.1), "-0.1");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(123.456), "123.456");
  // Zero is written as "0e+00" in scientific form: one digit with the point right after it, so
  // nothing is added.
  EXPECT_EQ(shortest_decimal(0.0), "0");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest_decimal(std::nan("")), "NaN");
}

// Windows keep the input order and are not sorted by length. "24h" comes back labelled "1d", and
// "60s", exactly the minimum, as "1m".
TEST(HllWindows, Parses) {
  auto w = parse_hll_windows("15m,1h,24h");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<HllWindow>{{"15m", 900}, {"1h", 3600}, {"1d", 86400}}));
  auto spaced = parse_hll_windows(" 1d , 90m ,60s");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (std::vector<HllWindow>{{"1d", 86400}, {"90m", 5400}, {"1m", 60}}));
  EXPECT_EQ(parse_hll_windows_arg(" 15m ,1h").value(), " 15m ,1h");  // kept as given
}

// One case or more for each refusal. The scan for digits stops at the first other character, so
// "1.5h" has the unit ".5h" and "15 m" the unit " m", while "m5" and "-5m" have no digits at all.
// "1h," fails at position 2 because a trailing comma opens another item.
TEST(HllWindows, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1h,60m", "duplicate HLL window duration: 60m (1h)"},
      {"24h,1d", "duplicate HLL window duration: 1d (1d)"},
      {"59s", "HLL window 59s must be at least 1 minute"},
      {"15m,,1h", "--metric-hll-windows contains an empty window at position 2"},
      {"", "--metric-hll-windows contains an empty window at position 1"},
      {"1h,", "--metric-hll-windows contains an empty window at position 2"},
      {"15", "missing time unit in 15"},
      {"m5", "invalid number in m5: cannot parse integer from empty string"},
      {"-5m", "invalid number in -5m: cannot parse integer from empty string"},
      {"99999999999999999999m", "invalid number in 99999999999999999999m: number too large to fit in target type"},
      {"15M", "unknown time unit \"M\" in 15M; use s/m/h/d"},
      {"15min", "unknown time unit \"min\" in 15min; use s/m/h/d"},
      {"1.5h", "unknown time unit \".5h\" in 1.5h; use s/m/h/d"},
      {"15 m", "unknown time unit \" m\" in 15 m; use s/m/h/d"},
      {"5\"\\", "unknown time unit \"\\\"\\\\\" in 5\"\\; use s/m/h/d"},
      {"307445734561825861d", "duration overflows seconds in 307445734561825861d"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_hll_windows(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// Labels never mix units: 61 s is not a whole minute and stays "61s", and 129600 s is one and a
// half days and becomes "36h".
TEST(HllWindows, Labels) {
  for (const auto& [seconds, label] : std::vector<std::pair<std::uint64_t, std::string>>{
           {60, "1m"}, {61, "61s"}, {90, "90s"}, {900, "15m"}, {3600, "1h"}, {5400, "90m"}, {7200, "2h"},
           {129600, "36h"}, {86400, "1d"}, {172800, "2d"}}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(format_hll_window_label(seconds), label);
  }
}

TEST(SocketAddress, StandardSyntaxOnly) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:50055").value().to_string(), "127.0.0.1:50055");
  EXPECT_EQ(parse_socket_address("0.0.0.0:9091").value().port, 9091);
  EXPECT_EQ(parse_socket_address("[::1]:80").value().to_string(), "[::1]:80");
  // The address is rewritten in its shortest form and the port loses its leading zero, so the
  // output differs from the input.
  EXPECT_EQ(parse_socket_address("[0:0::1]:080").value().to_string(), "[::1]:80");
  EXPECT_EQ(parse_socket_address("[fe80::1%3]:1").value().to_string(), "[fe80::1%3]:1");
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80",
                          "01.2.3.4:5", "1.2.3:4", "::1:80", "[::1]", "[::1]80", "256.0.0.1:1", "", ":80",
                          " 1.2.3.4:5"}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

// Tests the limit from both sides: nanoseconds::max() is 9223372036854775807, so 9223372036 whole
// seconds still fit and one more saturates.
TEST(Durations, SaturateInsteadOfOverflowing) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(saturating_seconds(120), std::chrono::seconds(120));
  EXPECT_EQ(saturating_seconds(UINT64_MAX), nanoseconds::max());
  EXPECT_EQ(saturating_seconds(9223372036), nanoseconds(9223372036LL * 1'000'000'000));
  EXPECT_EQ(saturating_seconds(9223372037), nanoseconds::max());
  const auto now = std::chrono::steady_clock::now();
  // The time left before the clock's end is no more than the duration asked for, so the sum is
  // never formed and the largest time point comes back.
  EXPECT_EQ(saturating_deadline<std::chrono::steady_clock>(now, nanoseconds::max()),
            std::chrono::steady_clock::time_point::max());
  // A short duration leaves ample room and is simply added.
  EXPECT_EQ(saturating_deadline<std::chrono::steady_clock>(now, std::chrono::seconds(5)),
            now + std::chrono::seconds(5));
}

}  // namespace
}  // namespace nimbra::server::cli
