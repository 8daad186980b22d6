/*
 * Turns an argument list into a Cli by walking it once, left to right, against one table of
 * options. Each option is matched to a table row, its values are gathered as the row's occurrence
 * rule says, and the row's apply function parses and stores them. Rows that were not given but
 * carry a default text then go through the same apply functions. The first refusal, or a request
 * for help or the version, ends the walk as a UsageExit. Help text and error messages draw on the
 * same table.
 */
#include "server/src/cli/cli.h"

#include <array>

#include <fmt/format.h>

#include "common/src/text/text.h"
#include "common/src/text/utf8.h"
#include "server/src/cli/hll_windows.h"
#include "server/src/cli/text.h"
#include "server/src/cli/value_parsers.h"

namespace nimbra::server::cli {

namespace {

using common::TextStatus;

// kRepeated and kMany differ in how many following arguments one occurrence takes, not in how many
// values it can yield: with split_commas, a kRepeated option still stores two values from "0,1".
enum class Occurrence : std::uint8_t {
  kOnce,      // one value, at most once
  kFlag,      // no value, at most once
  kRepeated,  // one value per occurrence, any number of occurrences
  kMany,      // one or more values per occurrence, any number of occurrences
};

// Stores one value (one comma-separated piece for list options) into the
// Cli, or returns the parser's refusal.
using Apply = TextStatus (*)(Cli&, std::string_view);

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for flags
  Occurrence occurrence;
  bool split_commas;
  // Applied as if typed when the option is not given. With nullopt the field keeps the initializer
  // it has in Cli, so that initializer is then the real default.
  std::optional<std::string_view> default_text;
  std::string_view help;
  Apply apply;
};

// Carries the error over whatever the value type was. Call it only on a failed result, which is
// what r.error() requires.
template <class T>
TextStatus fail_with(const common::TextResult<T>& r) {
  return std::unexpected(r.error());
}

common::TextResult<std::uint64_t> read_u64(std::string_view v) { return common::read_unsigned(v, UINT64_MAX); }
// The upper limit handed to the reader is SIZE_MAX, so the cast back to size_t cannot lose bits
// even where size_t is narrower than 64 bits.
common::TextResult<std::size_t> read_usize(std::string_view v) {
  auto r = common::read_unsigned(v, SIZE_MAX);
  if (!r) return std::unexpected(std::move(r).error());
  return static_cast<std::size_t>(*r);
}

// Assigns `parse(value)` to `field` of the Cli.
#define NIMBRA_CLI_SET(field, parse)                      \
  [](Cli& cli, std::string_view value) -> TextStatus {    \
    auto r = parse(value);                                \
    if (!r) return fail_with(r);                          \
    cli.field = std::move(*r);                            \
    return {};                                            \
  }

#define NIMBRA_CLI_FLAG(field) [](Cli& cli, std::string_view) -> TextStatus { \
  cli.field = true;                                                             \
  return {};                                                                    \
}

// Never refuses, so even the empty text of "--log-level=" is stored. It gives plain text the
// result type that NIMBRA_CLI_SET unpacks.
common::TextResult<std::string> any_text(std::string_view v) { return std::string(v); }

common::TextResult<std::size_t> read_nonzero_usize(std::string_view v) {
  auto r = read_usize(v);
  // Zero is tested only after a successful read, so "" or "4k" keep the reader's own message and
  // "0" gets this one.
  if (r && *r == 0) return std::unexpected("number would be zero for non-zero type");
  return r;
}

// Row order is the order of the help text and of applying defaults. The array size is written out:
// with fewer rows than that, the remaining elements would have an empty name and a null apply
// pointer, so change both together.
const std::array<OptionDef, 31> kOptions = {{
    {"addr", "ADDR", Occurrence::kOnce, false, "127.0.0.1:50055", "Address to bind, e.g. 0.0.0.0:50055",
     NIMBRA_CLI_SET(addr, parse_socket_address)},
    {"devices", "DEVICES", Occurrence::kRepeated, true, std::nullopt,
     "CUDA devices to initialize (comma-separated, e.g., \"0,1,2,3\"). If not specified, auto-detects and "
     "initializes all available GPUs",
     [](Cli& cli, std::string_view value) -> TextStatus {
       // Commas are already split off, so this is a single number. The int32 limits make the cast
       // below lossless; a negative number passes, but only when written as "--devices=-1".
       auto r = common::read_signed(value, INT32_MIN, INT32_MAX);
       if (!r) return fail_with(r);
       cli.devices.push_back(static_cast<std::int32_t>(*r));
       return {};
     }},
    {"pool-size", "POOL_SIZE", Occurrence::kOnce, false, "30gb",
     "Pinned memory pool size (supports units: kb, mb, gb, tb) Examples: \"10gb\", \"500mb\", \"1tb\"",
     NIMBRA_CLI_SET(pool_size, parse_memory_size)},
    {"hint-value-size", "HINT_VALUE_SIZE", Occurrence::kOnce, false, std::nullopt,
     "Hint for typical value size (supports units: kb, mb, gb, tb); tunes cache + allocator",
     NIMBRA_CLI_SET(hint_value_size, parse_memory_size)},
    {"use-hugepages", "", Occurrence::kFlag, false, std::nullopt,
     "Use huge pages for pinned memory pool (faster allocation). Requires pre-configured huge pages via "
     "/proc/sys/vm/nr_hugepages",
     NIMBRA_CLI_FLAG(use_hugepages)},
    {"enable-lfu-admission", "", Occurrence::kFlag, false, std::nullopt,
     "Enable TinyLFU admission policy for cache (default: plain LRU)", NIMBRA_CLI_FLAG(enable_lfu_admission)},
    {"disable-numa-affinity", "", Occurrence::kFlag, false, std::nullopt,
     "Disable NUMA-aware memory allocation (use single pool instead of per-node pools)",
     NIMBRA_CLI_FLAG(disable_numa_affinity)},
    {"http-addr", "HTTP_ADDR", Occurrence::kOnce, false, "0.0.0.0:9091",
     "HTTP server address for health check and Prometheus metrics. Always enabled for health check endpoint",
     NIMBRA_CLI_SET(http_addr, parse_socket_address)},
    {"enable-prometheus", "", Occurrence::kFlag, false, std::nullopt,
     "Enable Prometheus /metrics endpoint on the HTTP server", NIMBRA_CLI_FLAG(enable_prometheus)},
    {"metrics-otel-endpoint", "METRICS_OTEL_ENDPOINT", Occurrence::kOnce, false, std::nullopt,
     "Enable OTLP metrics export over gRPC (e.g. http://127.0.0.1:4317)",
     NIMBRA_CLI_SET(metrics_otel_endpoint, any_text)},
    {"metrics-period-secs", "METRICS_PERIOD_SECS", Occurrence::kOnce, false, "10",
     "Period (seconds) for exporting OTLP metrics (only used when endpoint is set)",
     NIMBRA_CLI_SET(metrics_period_secs, read_u64)},
    {"log-level", "LOG_LEVEL", Occurrence::kOnce, false, "info", "Log level (trace, debug, info, warn, error)",
     NIMBRA_CLI_SET(log_level, any_text)},
    {"ssd-cache-path", "SSD_CACHE_PATH", Occurrence::kMany, false, std::nullopt,
     "Enable SSD cache for sealed blocks. Provide one or more cache directories. Repeat the flag to use "
     "multiple paths (e.g. one per SSD device)",
     [](Cli& cli, std::string_view value) -> TextStatus {
       cli.ssd_cache_path.emplace_back(value);
       return {};
     }},
    {"ssd-cache-capacity", "SSD_CACHE_CAPACITY", Occurrence::kOnce, false, "512gb",
     "SSD cache capacity (supports units: kb, mb, gb, tb). Default: 512gb",
     NIMBRA_CLI_SET(ssd_cache_capacity, parse_memory_size)},
    {"ssd-cache-shards", "SSD_CACHE_SHARDS", Occurrence::kOnce, false, "1",
     "SSD cache file shards per path. Use >1 for parallel filesystems such as GPFS. When multiple "
     "--ssd-cache-path values are given each path receives this many shards so that every device is "
     "utilised. Default: 1",
     NIMBRA_CLI_SET(ssd_cache_shards, read_nonzero_usize)},
    {"ssd-write-queue-depth", "SSD_WRITE_QUEUE_DEPTH", Occurrence::kOnce, false, "8",
     "SSD write queue depth (max pending write batches). Default: 8",
     NIMBRA_CLI_SET(ssd_write_queue_depth, read_usize)},
    {"ssd-prefetch-queue-depth", "SSD_PREFETCH_QUEUE_DEPTH", Occurrence::kOnce, false, "2",
     "SSD prefetch queue depth (max pending prefetch batches). Default: 2",
     NIMBRA_CLI_SET(ssd_prefetch_queue_depth, read_usize)},
    {"ssd-write-inflight", "SSD_WRITE_INFLIGHT", Occurrence::kOnce, false, "2",
     "SSD write inflight (max concurrent block writes). Default: 2",
     NIMBRA_CLI_SET(ssd_write_inflight, read_usize)},
    {"ssd-prefetch-inflight", "SSD_PREFETCH_INFLIGHT", Occurrence::kOnce, false, "16",
     "SSD prefetch inflight (max concurrent block reads). Default: 16",
     NIMBRA_CLI_SET(ssd_prefetch_inflight, read_usize)},
    // The help text's 1500 is not the default.
    {"max-prefetch-blocks", "MAX_PREFETCH_BLOCKS", Occurrence::kOnce, false, "800",
     "Max blocks allowed in prefetching state (backpressure for SSD prefetch). Default: 1500",
     NIMBRA_CLI_SET(max_prefetch_blocks, read_usize)},
    {"trace-sample-rate", "TRACE_SAMPLE_RATE", Occurrence::kOnce, false, "1",
     "Trace sampling rate (0.0\u20131.0). E.g. 0.01 = 1%. Default: 1.0 (100%)",
     NIMBRA_CLI_SET(trace_sample_rate, parse_sample_rate)},
    {"pool-shards", "POOL_SHARDS", Occurrence::kOnce, false, "1",
     "Number of shards for the pinned memory pool (reduces allocator lock contention). The pool is split "
     "into this many independent sub-pools with round-robin allocation",
     NIMBRA_CLI_SET(pool_shards, read_usize)},
    {"blockwise-alloc", "", Occurrence::kFlag, false, std::nullopt,
     "Allocate each block separately instead of contiguous batch allocation. Reduces memory fragmentation "
     "when blocks are freed in different order",
     NIMBRA_CLI_FLAG(blockwise_alloc)},
    {"transfer-backend", "TRANSFER_BACKEND", Occurrence::kOnce, false, "direct",
     "H2D/D2H transfer backend: \"direct\" (one cuMemcpyAsync per coalesced range, default) or \"kernel\" (a "
     "single copy kernel over mapped pinned memory; lower latency when transfers are highly fragmented)",
     NIMBRA_CLI_SET(transfer_backend, parse_transfer_mode)},
    {"nics", "NICS", Occurrence::kMany, true, std::nullopt,
     "RDMA NIC names for inter-node transfer (e.g. --nics mlx5_0,mlx5_1 or --nics mlx5_0 mlx5_1). When set, "
     "pinned memory is registered for RDMA access on these NICs",
     [](Cli& cli, std::string_view value) -> TextStatus {
       auto r = parse_nic_name(value);
       if (!r) return fail_with(r);
       // The list is created only once a name has been accepted, so a present list holds at least
       // one name and an absent one means the option was not given.
       if (!cli.nics) cli.nics.emplace();
       cli.nics->push_back(std::move(*r));
       return {};
     }},
    {"qps-per-peer", "QPS_PER_PEER", Occurrence::kOnce, false, "2",
     "Number of RC QPs per (local NIC, remote NIC) pair", NIMBRA_CLI_SET(qps_per_peer, read_usize)},
    {"metaserver-addr", "METASERVER_ADDR", Occurrence::kOnce, false, std::nullopt,
     "MetaServer address for cross-node block hash registration (e.g. http://127.0.0.1:50056). When set, "
     "sealed block hashes are automatically registered with the MetaServer",
     NIMBRA_CLI_SET(metaserver_addr, any_text)},
    {"metaserver-queue-depth", "METASERVER_QUEUE_DEPTH", Occurrence::kOnce, false, "256",
     "MetaServer registration queue depth (max pending registration batches)",
     NIMBRA_CLI_SET(metaserver_queue_depth, read_usize)},
    {"metric-hll-windows", "METRIC_HLL_WINDOWS", Occurrence::kOnce, false, "15m,1h,24h",
     "HLL sliding-window list for hit-rate estimation. Comma-separated durations with s/m/h/d suffixes. Each "
     "window becomes a canonical `window` label in metrics (e.g. 15m,1h,1d). The slot duration is derived as "
     "clamp(window/24, 1min, 1h)",
     NIMBRA_CLI_SET(metric_hll_windows, parse_hll_windows_arg)},
    {"metric-hll-bucket-bits", "METRIC_HLL_BUCKET_BITS", Occurrence::kOnce, false, "14",
     "HLL bucket index bits 4\u201318 (default: 14 \u2192 16384 buckets, ~0.8% error)",
     NIMBRA_CLI_SET(metric_hll_bucket_bits, parse_hll_bucket_bits)},
    {"transfer-lock-timeout-secs", "TRANSFER_LOCK_TIMEOUT_SECS", Occurrence::kOnce, false, "120",
     "Transfer lock timeout in seconds. Blocks held for cross-node RDMA transfer are locked for at most this "
     "duration before being force-released (crash recovery)",
     NIMBRA_CLI_SET(transfer_lock_timeout_secs, read_u64)},
}};

#undef NIMBRA_CLI_SET
#undef NIMBRA_CLI_FLAG

// Exact match only; an abbreviation such as "--pool" finds nothing. The pointer returned is into
// kOptions, which parse_command_line relies on to work out the row's index.
const OptionDef* find_option(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// "--addr <ADDR>", "--ssd-cache-path <SSD_CACHE_PATH>...", "--use-hugepages".
std::string display(const OptionDef& option) {
  if (option.occurrence == Occurrence::kFlag) return fmt::format("--{}", option.name);
  if (option.occurrence == Occurrence::kMany) return fmt::format("--{} <{}>...", option.name, option.value_name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

// Builds the result for exit status 2 on standard error. A refused value leaves the usage line
// out, since the option itself was used in the right form.
UsageExit usage_error(std::string_view message, bool with_usage = true) {
  std::string text = fmt::format("error: {}\n\n", message);
  if (with_usage) text += fmt::format("Usage: {} [OPTIONS]\n\n", kCommandName);
  text += "For more information, try '--help'.\n";
  return UsageExit{2, std::move(text), false};
}

UsageExit unexpected_argument(std::string_view arg) {
  return usage_error(fmt::format("unexpected argument '{}' found", arg));
}

// An argument that the tokenizer reads as an option rather than a value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Hands the value to the option's parser, whole or piece by piece, and returns the first refusal.
// Earlier pieces are already stored by then, so the caller must drop the Cli after an error.
std::optional<UsageExit> apply_value(const OptionDef& option, Cli& cli, std::string_view value) {
  auto apply_piece = [&](std::string_view piece) -> std::optional<UsageExit> {
    if (auto r = option.apply(cli, piece); !r) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", piece, display(option), r.error()),
                         /*with_usage=*/false);
    }
    return std::nullopt;
  };
  if (!option.split_commas) return apply_piece(value);
  std::size_t start = 0;
  // With "0,1" the first piece ends at the comma at 1, then start is 2 and the rest, "1", is the
  // last piece. Empty pieces are passed on for the parser to judge; after a trailing comma start
  // equals the size, where substr still returns an empty view.
  for (;;) {
    const std::size_t comma = value.find(',', start);
    if (auto e = apply_piece(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start))) {
      return e;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

}  // namespace

std::string help_text() {
  std::string text = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", kAbout, kCommandName);
  for (const auto& option : kOptions) {
    text += fmt::format("      {}\n          {}\n", display(option), option.help);
    // Printed from the very text that is applied when the option is missing, so this line follows
    // a change of the default.
    if (option.default_text) text += fmt::format("\n          [default: {}]\n", *option.default_text);
    text += "\n";
  }
  text += "  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n";
  return text;
}

// Order decides between competing outcomes: "--help --bogus" prints the help, while "--bogus
// --help" is a usage error. An empty span is accepted like a bare program name and yields the
// defaults.
std::expected<Cli, UsageExit> parse_command_line(std::span<const std::string_view> args) {
  Cli cli;
  // One entry per row of kOptions, at the same index. It serves twice: to refuse a repeated option
  // and, after the walk, to pick the defaults still to apply.
  std::array<bool, kOptions.size()> seen{};
  std::size_t i = args.empty() ? 0 : 1;
  auto valid = [](std::string_view arg) { return common::is_valid_utf8(arg); };
  const UsageExit bad_utf8 = usage_error("invalid UTF-8 was detected in one or more arguments");

  while (i < args.size()) {
    const std::string_view arg = args[i++];
    if (!valid(arg)) return std::unexpected(bad_utf8);
    if (arg == "--") {
      // There are no positional arguments, so "--" may only come last; the argument behind it is
      // checked for UTF-8 before it is quoted. The break goes on to the defaults.
      if (i < args.size()) return std::unexpected(valid(args[i]) ? unexpected_argument(args[i]) : bad_utf8);
      break;
    }
    if (arg == "--help" || arg == "-h") return std::unexpected(UsageExit{0, help_text(), true});
    if (arg == "--version" || arg == "-V") {
      return std::unexpected(UsageExit{0, fmt::format("{} {}\n", kCommandName, kVersion), true});
    }
    if (!arg.starts_with("--")) return std::unexpected(unexpected_argument(arg));

    std::string_view name = arg.substr(2);
    std::optional<std::string_view> attached;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      // The first "=" splits, so a value may contain more of them. Cut the value out before name
      // is shortened, as eq + 1 lies beyond the shortened name. After "--log-level=" attached
      // holds an empty view, which still counts as a value.
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* option = find_option(name);
    if (option == nullptr) return std::unexpected(unexpected_argument(fmt::format("--{}", name)));
    bool& given = seen[static_cast<std::size_t>(option - kOptions.data())];
    const bool single = option->occurrence == Occurrence::kOnce || option->occurrence == Occurrence::kFlag;
    // Tested before values are read, so "--log-level info --log-level" is reported as repeated,
    // not as lacking a value.
    if (single && given) {
      return std::unexpected(usage_error(fmt::format("the argument '{}' cannot be used multiple times", display(*option))));
    }
    given = true;

    if (option->occurrence == Occurrence::kFlag) {
      // Flags never look at the next argument, so in "--use-hugepages true" the word is refused as
      // unexpected on the next round. Even an empty value, as in "--use-hugepages=", is refused
      // here.
      if (attached) {
        return std::unexpected(usage_error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, display(*option))));
      }
      (void)option->apply(cli, {});
      continue;
    }

    std::vector<std::string_view> values;
    // An attached value ends the gathering, for kMany too: in "--ssd-cache-path=/a /b" the "/b" is
    // left to the main loop, which refuses it.
    if (attached) {
      values.push_back(*attached);
    } else if (option->occurrence == Occurrence::kMany) {
      while (i < args.size() && !looks_like_option(args[i])) values.push_back(args[i++]);
    } else if (i < args.size() && !looks_like_option(args[i])) {
      // A lone "-" counts as a value, but "-1" looks like an option and is left alone, so such a
      // value has to be attached with "=".
      values.push_back(args[i++]);
    }
    if (values.empty()) {
      return std::unexpected(
          usage_error(fmt::format("a value is required for '{}' but none was supplied", display(*option))));
    }
    for (const std::string_view value : values) {
      // Arguments taken as values by the gathering above did not pass the check at the top of the
      // loop, so they are checked here before a parser or message sees them.
      if (!valid(value)) return std::unexpected(bad_utf8);
      if (auto e = apply_value(*option, cli, value)) return std::unexpected(std::move(*e));
    }
  }

  // Defaults come last and only for rows not seen, so a value given is never overwritten by or
  // mixed with a default.
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    const OptionDef& option = kOptions[k];
    if (seen[k] || !option.default_text) continue;
    // Defaults are fixed texts that their parsers accept.
    if (auto e = apply_value(option, cli, *option.default_text)) return std::unexpected(std::move(*e));
  }
  return cli;
}

// The views borrow from argv, which has to stay valid during the call. argc must not be negative,
// as the cast would turn it into a huge size, and each of the argc pointers must be non-null.
std::expected<Cli, UsageExit> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  return parse_command_line(std::span<const std::string_view>(args));
}

}  // namespace nimbra::server::cli
