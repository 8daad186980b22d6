/*
 * Checks the command line parser from outside, through parse_command_line() and help_text() alone.
 * The main test runs a table of rows: each feeds its arguments to parse(), which puts a program
 * name in front, and then either inspects the resulting Cli or compares exit status, stream and a
 * piece of the message. A second test walks the help text once to see that option names appear in
 * the expected order. Rows share nothing, as each parse starts from a fresh Cli.
 */
#include "server/src/cli/cli.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::server::cli {
namespace {

// The gb unit is binary: 30gb is 30 * 2^30 = 32212254720 bytes, the number the defaults row
// expects.
constexpr std::uint64_t kGiB = 1ULL << 30;
using core::TransferMode;

// The program name goes first because the parser skips args[0]; without it the first real argument
// would be ignored. The views borrow from args, which outlives the call.
std::expected<Cli, UsageExit> parse(const std::vector<std::string>& args) {
  std::vector<std::string_view> argv = {"nimbo-engine-server"};
  for (const auto& a : args) argv.emplace_back(a);
  return parse_command_line(std::span<const std::string_view>(argv));
}

// One row of the option table: arguments, then either a check of the parsed
// Cli or the exit status, stream and a piece of the text.
struct Row {
  const char* name;
  std::vector<std::string> args;
  // Its presence selects the branch in the loop: when set, the three fields below are not read.
  std::function<void(const Cli&)> check;  // set when the arguments parse
  // -1 is no status the parser returns, so a failing row that forgets to set it cannot pass.
  int exit_code = -1;
  std::string text;  // substring of the message
  bool to_stdout = false;
};

Row ok(const char* name, std::vector<std::string> args, std::function<void(const Cli&)> check) {
  return Row{name, std::move(args), std::move(check)};
}
// Fixes status 2 and standard error, which usage errors share. Rows for help and version build a
// Row directly, because they need status 0 and standard output.
Row usage(const char* name, std::vector<std::string> args, std::string text) {
  return Row{name, std::move(args), nullptr, 2, std::move(text), false};
}

TEST(CommandLine, OptionTable) {
  // Rows are independent, so their order is for reading only. Texts such as "invalid value '' for
  // '--devices <DEVICES>'" also pin the quoted piece and the option's display form; shorter ones
  // such as "got NaN" pin only the value parser's own words.
  const std::vector<Row> rows = {
      // ---- defaults
      ok("no arguments", {},
         [](const Cli& c) {
           // With only the program name given, a field is filled either by its row's default text
           // or by its initializer in Cli. A change to a default text has to be repeated here.
           EXPECT_EQ(c.addr.to_string(), "127.0.0.1:50055");
           EXPECT_TRUE(c.devices.empty());
           EXPECT_EQ(c.pool_size, 32212254720u);
           // Absent, not zero: the option has no default text, and "--hint-value-size=0" in a
           // later row gives a present 0.
           EXPECT_FALSE(c.hint_value_size);
           EXPECT_FALSE(c.use_hugepages);
           EXPECT_FALSE(c.enable_lfu_admission);
           EXPECT_FALSE(c.disable_numa_affinity);
           EXPECT_EQ(c.http_addr.to_string(), "0.0.0.0:9091");
           EXPECT_TRUE(c.enable_prometheus);
           EXPECT_FALSE(c.metrics_otel_endpoint);
           EXPECT_EQ(c.metrics_period_secs, 10u);
           EXPECT_EQ(c.log_level, "info");
           EXPECT_TRUE(c.ssd_cache_path.empty());
           EXPECT_EQ(c.ssd_cache_capacity, 512 * kGiB);
           EXPECT_EQ(c.ssd_cache_shards, 1u);
           EXPECT_EQ(c.ssd_write_queue_depth, 8u);
           EXPECT_EQ(c.ssd_prefetch_queue_depth, 2u);
           EXPECT_EQ(c.ssd_write_inflight, 2u);
           EXPECT_EQ(c.ssd_prefetch_inflight, 16u);
           EXPECT_EQ(c.max_prefetch_blocks, 800u);  // not the 1500 of its help text
           EXPECT_EQ(c.trace_sample_rate, 1.0);
           EXPECT_EQ(c.pool_shards, 1u);
           EXPECT_FALSE(c.blockwise_alloc);
           EXPECT_EQ(c.transfer_backend, TransferMode::kDirect);
           EXPECT_FALSE(c.nics);
           EXPECT_EQ(c.qps_per_peer, 2u);
           EXPECT_FALSE(c.metaserver_addr);
           EXPECT_EQ(c.metaserver_queue_depth, 256u);
           EXPECT_EQ(c.metric_hll_windows, "15m,1h,24h");
           EXPECT_EQ(c.metric_hll_bucket_bits, 14);
           EXPECT_EQ(c.transfer_lock_timeout_secs, 120u);
           EXPECT_EQ(c.transfer_lock_timeout(), std::chrono::seconds(120));
         }),
      // ---- addresses
      ok("addr", {"--addr", "0.0.0.0:1"}, [](const Cli& c) { EXPECT_EQ(c.addr.to_string(), "0.0.0.0:1"); }),
      ok("addr after =", {"--addr=[::1]:7"}, [](const Cli& c) { EXPECT_EQ(c.addr.to_string(), "[::1]:7"); }),
      ok("http-addr", {"--http-addr", "127.0.0.1:80"},
         [](const Cli& c) { EXPECT_EQ(c.http_addr.port, 80); }),
      usage("host name refused", {"--addr", "localhost:1"},
            "invalid value 'localhost:1' for '--addr <ADDR>': invalid socket address syntax"),
      usage("http-addr without port", {"--http-addr=1.2.3.4"}, "invalid socket address syntax"),
      // ---- devices
      ok("devices appended", {"--devices", "0,1", "--devices", "3"},
         [](const Cli& c) { EXPECT_EQ(c.devices, (std::vector<std::int32_t>{0, 1, 3})); }),
      ok("negative device after =", {"--devices=-1"},
         [](const Cli& c) { EXPECT_EQ(c.devices, std::vector<std::int32_t>{-1}); }),
      usage("empty device piece", {"--devices", "1,,2"},
            "invalid value '' for '--devices <DEVICES>': cannot parse integer from empty string"),
      usage("device out of range", {"--devices", "2147483648"}, "number too large to fit in target type"),
      usage("hex device", {"--devices", "0x1"}, "invalid digit found in string"),
      // ---- memory sizes
      ok("pool-size units", {"--pool-size", "1.5gb", "--ssd-cache-capacity", "2 TB", "--hint-value-size", "64kb"},
         [](const Cli& c) {
           // 1.5 * 2^30 = 3 * 2^30 / 2 = 1610612736 bytes; writing it this way keeps the
           // expectation in integers.
           EXPECT_EQ(c.pool_size, 3 * kGiB / 2);
           // Given as "2 TB", so a blank before the unit and capital letters are accepted; 2 *
           // 2^40 is 2 << 40. ULL is needed because the shift would overflow a 32-bit int.
           EXPECT_EQ(c.ssd_cache_capacity, 2ULL << 40);
           EXPECT_EQ(c.hint_value_size, 65536u);
         }),
      ok("pool-size zero", {"--pool-size", "0"}, [](const Cli& c) { EXPECT_EQ(c.pool_size, 0u); }),
      ok("hint zero passes here", {"--hint-value-size=0"}, [](const Cli& c) { EXPECT_EQ(c.hint_value_size, 0u); }),
      usage("negative pool", {"--pool-size=-1gb"},
            "invalid value '-1gb' for '--pool-size <POOL_SIZE>': Memory size cannot be negative"),
      usage("unknown unit", {"--ssd-cache-capacity", "10KiB"}, "Unknown unit: 'kib'. Use kb, mb, gb, or tb"),
      usage("not a number", {"--hint-value-size", "abc"}, "Invalid number: ''"),
      // ---- flags
      ok("flags", {"--use-hugepages", "--enable-lfu-admission", "--disable-numa-affinity", "--blockwise-alloc"},
         [](const Cli& c) {
           // Four flags side by side show that a flag takes nothing from the argument behind it.
           EXPECT_TRUE(c.use_hugepages);
           EXPECT_TRUE(c.enable_lfu_admission);
           EXPECT_TRUE(c.disable_numa_affinity);
           EXPECT_TRUE(c.blockwise_alloc);
         }),
      ok("prometheus flag given", {"--enable-prometheus"}, [](const Cli& c) { EXPECT_TRUE(c.enable_prometheus); }),
      usage("flag with a value", {"--use-hugepages=true"},
            "unexpected value 'true' for '--use-hugepages' found; no more were expected"),
      usage("flag twice", {"--blockwise-alloc", "--blockwise-alloc"},
            "the argument '--blockwise-alloc' cannot be used multiple times"),
      usage("flag followed by a value", {"--use-hugepages", "true"}, "unexpected argument 'true' found"),
      // ---- texts
      ok("texts", {"--log-level", "debug,nimbra_core=trace", "--metrics-otel-endpoint", "http://x:4317",
                   "--metaserver-addr", "http://127.0.0.1:50056"},
         [](const Cli& c) {
           // The comma stays, as this option's row does not split; the whole text arrives in one
           // piece.
           EXPECT_EQ(c.log_level, "debug,nimbra_core=trace");
           EXPECT_EQ(c.metrics_otel_endpoint, "http://x:4317");
           EXPECT_EQ(c.metaserver_addr, "http://127.0.0.1:50056");
         }),
      ok("empty text after =", {"--log-level="}, [](const Cli& c) { EXPECT_EQ(c.log_level, ""); }),
      // ---- unsigned integers
      ok("integers", {"--metrics-period-secs", "+18446744073709551615", "--ssd-write-queue-depth", "0",
                      "--ssd-prefetch-queue-depth", "3", "--ssd-write-inflight", "4", "--ssd-prefetch-inflight",
                      "5", "--max-prefetch-blocks", "6", "--pool-shards", "7", "--qps-per-peer", "8",
                      "--metaserver-queue-depth", "9", "--transfer-lock-timeout-secs", "18446744073709551615",
                      "--ssd-cache-shards", "010"},
         [](const Cli& c) {
           // The largest 64-bit value, written with a leading plus that the reader accepts. One
           // more, 18446744073709551616, is refused in a row below.
           EXPECT_EQ(c.metrics_period_secs, UINT64_MAX);
           // 2^64 - 1 seconds is far beyond what 64-bit nanoseconds can hold, about 9.2 * 10^9
           // seconds, so the duration stops at the maximum instead of wrapping.
           EXPECT_EQ(c.metrics_period(), std::chrono::nanoseconds::max());  // saturates
           // Zero is accepted here; of the plain counts only --ssd-cache-shards refuses it.
           EXPECT_EQ(c.ssd_write_queue_depth, 0u);
           EXPECT_EQ(c.ssd_prefetch_queue_depth, 3u);
           EXPECT_EQ(c.ssd_write_inflight, 4u);
           EXPECT_EQ(c.ssd_prefetch_inflight, 5u);
           EXPECT_EQ(c.max_prefetch_blocks, 6u);
           EXPECT_EQ(c.pool_shards, 7u);
           EXPECT_EQ(c.qps_per_peer, 8u);
           EXPECT_EQ(c.metaserver_queue_depth, 9u);
           EXPECT_EQ(c.transfer_lock_timeout_secs, UINT64_MAX);
           EXPECT_EQ(c.transfer_lock_timeout(), std::chrono::nanoseconds::max());
           // "010" reads as decimal 10, not as octal 8.
           EXPECT_EQ(c.ssd_cache_shards, 10u);
         }),
      usage("zero shards", {"--ssd-cache-shards", "0"}, "number would be zero for non-zero type"),
      usage("u64 overflow", {"--metrics-period-secs", "18446744073709551616"},
            "number too large to fit in target type"),
      usage("negative count", {"--pool-shards=-1"}, "invalid digit found in string"),
      usage("hex count", {"--qps-per-peer", "0x10"}, "invalid digit found in string"),
      usage("blank in count", {"--qps-per-peer", " 1"}, "invalid digit found in string"),
      usage("unit on a count", {"--ssd-write-inflight", "4k"}, "invalid digit found in string"),
      usage("empty count", {"--metaserver-queue-depth="}, "cannot parse integer from empty string"),
      // ---- sample rate, bucket bits, transfer mode, windows
      ok("sample rate", {"--trace-sample-rate", "1e-2"}, [](const Cli& c) { EXPECT_EQ(c.trace_sample_rate, 0.01); }),
      usage("sample rate above one", {"--trace-sample-rate", "1.5"},
            "invalid value '1.5' for '--trace-sample-rate <TRACE_SAMPLE_RATE>': sample rate must be between 0.0 "
            "and 1.0, got 1.5"),
      usage("sample rate NaN", {"--trace-sample-rate", "NaN"}, "got NaN"),
      ok("bucket bits", {"--metric-hll-bucket-bits", "4"}, [](const Cli& c) { EXPECT_EQ(c.metric_hll_bucket_bits, 4); }),
      usage("bucket bits 19", {"--metric-hll-bucket-bits", "19"}, "HLL bucket_bits must be in 4..=18, got 19"),
      usage("bucket bits 256", {"--metric-hll-bucket-bits", "256"}, "number too large to fit in target type"),
      ok("memcpy is direct", {"--transfer-backend", "MEMCPY"},
         [](const Cli& c) { EXPECT_EQ(c.transfer_backend, TransferMode::kDirect); }),
      ok("kernel", {"--transfer-backend=kernel"},
         [](const Cli& c) { EXPECT_EQ(c.transfer_backend, TransferMode::kKernel); }),
      usage("unknown backend", {"--transfer-backend", "Cuda"},
            "unknown transfer mode 'cuda' (expected 'direct' or 'kernel')"),
      ok("windows kept as given", {"--metric-hll-windows", "1d, 5m"},
         [](const Cli& c) { EXPECT_EQ(c.metric_hll_windows, "1d, 5m"); }),
      usage("duplicate window", {"--metric-hll-windows", "1h,60m"}, "duplicate HLL window duration: 60m (1h)"),
      // ---- list options
      ok("ssd paths in one occurrence", {"--ssd-cache-path", "/a", "/b,c", "--log-level", "warn"},
         [](const Cli& c) {
           // The list takes "/a" and "/b,c" and ends at --log-level. The second path keeps its
           // comma, unlike a --nics value, whose row splits.
           EXPECT_EQ(c.ssd_cache_path, (std::vector<std::string>{"/a", "/b,c"}));
           EXPECT_EQ(c.log_level, "warn");
         }),
      ok("ssd paths repeated", {"--ssd-cache-path", "/a", "--ssd-cache-path=/b"},
         [](const Cli& c) { EXPECT_EQ(c.ssd_cache_path, (std::vector<std::string>{"/a", "/b"})); }),
      ok("nics split", {"--nics", "mlx5_0,mlx5_1"},
         [](const Cli& c) { EXPECT_EQ(c.nics, (std::vector<std::string>{"mlx5_0", "mlx5_1"})); }),
      ok("nics as several values", {"--nics", "mlx5_0", " mlx5_1 ", "--nics", "mlx5_2"},
         [](const Cli& c) { EXPECT_EQ(c.nics, (std::vector<std::string>{"mlx5_0", "mlx5_1", "mlx5_2"})); }),
      usage("blank nic", {"--nics", "mlx5_0, "}, "--nics contains an empty NIC name"),
      usage("nics without value", {"--nics", "--use-hugepages"},
            "a value is required for '--nics <NICS>...' but none was supplied"),
      usage("value after = stops the list", {"--ssd-cache-path=/a", "/b"}, "unexpected argument '/b' found"),
      // ---- tokenizing errors
      usage("unknown option", {"--bogus"}, "unexpected argument '--bogus' found"),
      usage("unknown option with value", {"--bogus=1"}, "unexpected argument '--bogus' found"),
      usage("short option", {"-x"}, "unexpected argument '-x' found"),
      usage("positional", {"serve"}, "unexpected argument 'serve' found"),
      usage("after double dash", {"--", "x"}, "unexpected argument 'x' found"),
      usage("missing value at the end", {"--addr"}, "a value is required for '--addr <ADDR>' but none was supplied"),
      usage("missing value before an option", {"--pool-size", "--use-hugepages"},
            "a value is required for '--pool-size <POOL_SIZE>' but none was supplied"),
      usage("once option twice", {"--log-level", "info", "--log-level=debug"},
            "the argument '--log-level <LOG_LEVEL>' cannot be used multiple times"),
      usage("invalid UTF-8", {"--log-level", std::string("\xff\xfe", 2)},
            "invalid UTF-8 was detected in one or more arguments"),
      usage("a refused value never falls back", {"--addr", "nope", "--addr", "1.2.3.4:5"},
            "invalid value 'nope'"),
      // ---- help and version
      Row{"help", {"--help"}, nullptr, 0, "NimboEngine gRPC server with CUDA IPC registry", true},
      Row{"short help after options", {"--pool-size", "1gb", "-h"}, nullptr, 0, "--transfer-lock-timeout-secs", true},
      Row{"version", {"--version"}, nullptr, 0, "nimbo-engine-server 0.22.8\n", true},
      Row{"short version", {"-V"}, nullptr, 0, "0.22.8", true},
  };
  // Rows run in order in one test. An ASSERT that fails returns from the test, so the rows after
  // it are not run; a failing EXPECT lets the loop go on.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse(row.args);
    if (row.check) {
      // The message after << is evaluated only when the assertion fails, and only then does r hold
      // an error to read. The check below needs r to hold a value.
      ASSERT_TRUE(r) << r.error().text;
      row.check(*r);
      continue;
    }
    // Has to be an ASSERT, since r.error() in the lines below may be called only when r holds no
    // Cli.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.exit_code);
    EXPECT_EQ(r.error().to_stdout, row.to_stdout);
    EXPECT_NE(r.error().text.find(row.text), std::string::npos) << r.error().text;
  }
}

// Looks for each option's heading in turn. A new option is checked only if its name is put in this
// list, at the place it has in the option table.
TEST(CommandLine, HelpListsEveryOptionInOrder) {
  const std::string help = help_text();
  // End of the name found last. Starting the next search there makes a name that comes too early
  // count as missing, which is how the order is checked.
  std::size_t at = 0;
  for (const char* name : {"--addr", "--devices", "--pool-size", "--hint-value-size", "--use-hugepages",
                           "--enable-lfu-admission", "--disable-numa-affinity", "--http-addr", "--enable-prometheus",
                           "--metrics-otel-endpoint", "--metrics-period-secs", "--log-level", "--ssd-cache-path",
                           "--ssd-cache-capacity", "--ssd-cache-shards", "--ssd-write-queue-depth",
                           "--ssd-prefetch-queue-depth", "--ssd-write-inflight", "--ssd-prefetch-inflight",
                           "--max-prefetch-blocks", "--trace-sample-rate", "--pool-shards", "--blockwise-alloc",
                           "--transfer-backend", "--nics", "--qps-per-peer", "--metaserver-addr",
                           "--metaserver-queue-depth", "--metric-hll-windows", "--metric-hll-bucket-bits",
                           "--transfer-lock-timeout-secs"}) {
    // The six blanks are the indent of an option heading in the help. They keep the search off
    // mentions in running text, such as the "--nics mlx5_0" in the help of --nics itself.
    std::size_t found = help.find(std::string("      ") + name, at);
    // Must stop here on npos, as the arithmetic below would wrap round.
    ASSERT_NE(found, std::string::npos) << name;
    // Steps over the indent and the name: for "--addr" 6 + 6 characters, landing on the blank
    // before "<ADDR>".
    found += 6 + std::string_view(name).size();
    // A blank precedes the value name, and a line feed ends a flag's heading.
    EXPECT_TRUE(help[found] == ' ' || help[found] == '\n') << name;  // not a longer name
    at = found;
  }
  EXPECT_NE(help.find("Max blocks allowed in prefetching state (backpressure for SSD prefetch). Default: 1500"),
            std::string::npos);
  EXPECT_NE(help.find("[default: 127.0.0.1:50055]"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::server::cli
