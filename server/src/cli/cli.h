// Cli: the server's whole configuration as its command line gives it, and
// the parsing of that command line.
//
// nimbo-engine-server takes 31 long options (no short ones besides -h and -V,
// no positional arguments, no environment fallbacks). A value follows its
// option as the next argument or after "=" in the same argument; the two list
// options --ssd-cache-path and --nics also take every following argument up
// to the next option. Values go through their parsers as they are read; the
// defaults of options not given go through the same parsers.
//
// parse_command_line() never exits: it returns the Cli, or a UsageExit that
// tells what to print where and with which exit status (0 for --help and
// --version on standard output; 2 for every usage error, printed on standard
// error).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/cli/duration.h"
#include "server/src/cli/socket_address.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::server::cli {

inline constexpr std::string_view kCommandName = "nimbo-engine-server";
inline constexpr std::string_view kVersion = "0.22.8";
inline constexpr std::string_view kAbout = "NimboEngine gRPC server with CUDA IPC registry";

// One field per option, in the options' order; each named after its option.
struct Cli {
  SocketAddress addr;
  std::vector<std::int32_t> devices;  // empty: detect the GPUs
  std::uint64_t pool_size = 0;
  std::optional<std::uint64_t> hint_value_size;
  bool use_hugepages = false;
  bool enable_lfu_admission = false;
  bool disable_numa_affinity = false;
  SocketAddress http_addr;
  bool enable_prometheus = true;
  std::optional<std::string> metrics_otel_endpoint;
  std::uint64_t metrics_period_secs = 0;
  std::string log_level;
  std::vector<std::string> ssd_cache_path;  // empty: no SSD tier
  std::uint64_t ssd_cache_capacity = 0;
  std::size_t ssd_cache_shards = 1;  // never 0
  std::size_t ssd_write_queue_depth = 0;
  std::size_t ssd_prefetch_queue_depth = 0;
  std::size_t ssd_write_inflight = 0;
  std::size_t ssd_prefetch_inflight = 0;
  std::size_t max_prefetch_blocks = 0;
  double trace_sample_rate = 1.0;
  std::size_t pool_shards = 0;
  bool blockwise_alloc = false;
  core::TransferMode transfer_backend = core::TransferMode::kDirect;
  std::optional<std::vector<std::string>> nics;  // absent: no RDMA
  std::size_t qps_per_peer = 0;
  std::optional<std::string> metaserver_addr;
  std::size_t metaserver_queue_depth = 0;
  std::string metric_hll_windows;  // validated, kept as given
  std::uint8_t metric_hll_bucket_bits = 0;
  std::uint64_t transfer_lock_timeout_secs = 0;

  // The second-valued options as durations, saturating (see duration.h).
  std::chrono::nanoseconds metrics_period() const { return saturating_seconds(metrics_period_secs); }
  std::chrono::nanoseconds transfer_lock_timeout() const {
    return saturating_seconds(transfer_lock_timeout_secs);
  }
};

// Why parsing ended without a Cli.
struct UsageExit {
  int code = 2;           // 0 for help and version, 2 for usage errors
  std::string text;       // what to print, ending in a line feed
  bool to_stdout = false; // help and version go to standard output
};

// `args` as main() receives them; args[0] is the program's path.
[[nodiscard]] std::expected<Cli, UsageExit> parse_command_line(std::span<const std::string_view> args);
[[nodiscard]] std::expected<Cli, UsageExit> parse_command_line(int argc, const char* const* argv);

std::string help_text();

}  // namespace nimbra::server::cli
