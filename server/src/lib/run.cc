/*
 * Turns the parsed command line into a running server. run() does the synchronous start-up step by
 * step, and each step that can fail ends it at once with a RunError, so later steps can rely on
 * the earlier ones having succeeded. The results are gathered in one AsyncMainInputs, whose
 * ownership passes to run_async, and run() then blocks until that coroutine ends.
 * cross_node_warnings and storage_config_from depend on the command line alone, so they can be
 * called without a GPU or a runtime.
 */
#include "server/src/lib/run.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/src/hll/multi_window_hll_tracker.h"
#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/trace/sample_rate.h"
#include "proto/src/rpc/grpc_log.h"
#include "server/src/check_cuda_version/check_cuda_version.h"
#include "server/src/cli/hll_windows.h"
#include "server/src/startup/gpu_setup.h"

namespace nimbra::server {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server";
// A double, so that the sizes in the log keep their fraction: 1610612736 bytes shows as 1.50 GiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamp_u32(std::size_t value) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Keeps the distinction between a plain message and an I/O error, because the two render
// differently. The return after the switch covers a kind outside the listed enumerators and treats
// it as a plain message.
RunError from_startup(const startup::StartupError& error) {
  switch (error.kind) {
    case startup::StartupError::Kind::kMessage: return RunError::message(error.text);
    case startup::StartupError::Kind::kIoOther: return RunError::io_other(error.text);
  }
  return RunError::message(error.text);
}

// Checks the load report first, since cuInit is reached through the same DriverApi. Both failures
// carry the same prefix; the text after it tells a failed load from a failed cuInit.
std::expected<void, RunError> init_cuda_driver() {
  const core::cuda::DriverApi& driver = core::cuda::DriverApi::process();
  if (auto loaded = driver.report.status(); !loaded) {
    return std::unexpected(RunError::io_other(fmt::format("failed to initialize CUDA driver: {}", loaded.error())));
  }
  const auto result = driver.cuInit(0);
  if (result != core::cuda::CUDA_SUCCESS) {
    const auto error = core::cuda::DriverError::from(driver, result);
    return std::unexpected(
        RunError::io_other(fmt::format("failed to initialize CUDA driver: {}", error.display_text())));
  }
  return {};
}

}  // namespace

std::vector<std::string> cross_node_warnings(const cli::Cli& cli) {
  std::vector<std::string> warnings;
  // An option given with an empty list counts as not set.
  const bool nics_set = cli.nics.has_value() && !cli.nics->empty();
  const bool metaserver_set = cli.metaserver_addr.has_value();
  // Comparing the two flags for inequality is an exclusive or: one warning when exactly one is
  // set, none for both or neither.
  if (nics_set != metaserver_set) {
    warnings.push_back(fmt::format("--metaserver-addr and --nics should be set together (got metaserver={}, nics={})",
                                   metaserver_set, nics_set));
  }
  // Without a MetaServer no address is advertised (see storage_config_from), so the host does not
  // matter here.
  if (!metaserver_set) return warnings;
  const cli::SocketAddress& addr = cli.addr;
  // These are text comparisons, so they rely on the parser having brought the IP to its shortest
  // form: "[0:0::0]" has to arrive as "::" to match.
  const bool unspecified = addr.is_ipv6 ? addr.ip == "::" : addr.ip == "0.0.0.0";
  const bool loopback = addr.is_ipv6 ? addr.ip == "::1" : addr.ip.starts_with("127.");
  // An IPv6 host in brackets, as --addr writes it: "[::]", not ":::".
  const std::string host = addr.is_ipv6 ? fmt::format("[{}]", addr.ip) : addr.ip;
  if (unspecified) {
    // The MetaServer hands this text to peers as it is: on another host it
    // names that host itself.
    warnings.push_back(fmt::format(
        "P2P: --addr is {}: this server registers with the MetaServer as {}, which peers on other hosts cannot "
        "dial; bind a routable address",
        host, addr.to_string()));
  } else if (loopback) {
    warnings.push_back(fmt::format("P2P: --addr is {}, other nodes may not be able to reach this server", host));
  }
  return warnings;
}

core::StorageConfig storage_config_from(const cli::Cli& cli) {
  core::StorageConfig config;
  config.hint_value_size = cli.hint_value_size;
  // Without a path ssd_cache stays absent, and the other SSD options have no effect on the result.
  if (!cli.ssd_cache_path.empty()) {
    core::backing::SsdCacheConfig ssd;
    ssd.paths.assign(cli.ssd_cache_path.begin(), cli.ssd_cache_path.end());
    ssd.shards_per_path = clamp_u32(cli.ssd_cache_shards);
    ssd.capacity_bytes = cli.ssd_cache_capacity;
    ssd.write_queue_depth = clamp_u32(cli.ssd_write_queue_depth);
    ssd.prefetch_queue_depth = clamp_u32(cli.ssd_prefetch_queue_depth);
    ssd.write_inflight = clamp_u32(cli.ssd_write_inflight);
    ssd.prefetch_inflight = clamp_u32(cli.ssd_prefetch_inflight);
    config.ssd_cache = std::move(ssd);
  }
  config.nics = cli.nics;
  config.metaserver_addr = cli.metaserver_addr;
  // The listening address is advertised as written, port included, even when its host is
  // unspecified; cross_node_warnings is what reports that case.
  if (cli.metaserver_addr) config.advertise_addr = cli.addr.to_string();
  config.transfer_lock_timeout = cli.transfer_lock_timeout();  // saturates, never overflows
  config.max_prefetch_blocks = cli.max_prefetch_blocks;
  config.qps_per_peer = cli.qps_per_peer;
  config.metaserver_queue_depth = cli.metaserver_queue_depth;
  config.pool_shards = cli.pool_shards;
  config.enable_lfu_admission = cli.enable_lfu_admission;
  // The option switches the feature off while the field switches it on, hence the negation.
  config.numa_affinity = !cli.disable_numa_affinity;
  config.blockwise_alloc = cli.blockwise_alloc;
  config.transfer_backend = cli.transfer_backend;
  return config;
}

// The order matters in several places: the driver comes before the contexts, the metrics before
// the gauges, and the storage configuration before it is moved into the inputs.
std::expected<void, RunError> run(const cli::Cli& cli) {
  common::logging::init_stdout_colored(cli.log_level);
  // Before anything makes a gRPC channel or server (the OTLP exporter's too).
  proto::install_grpc_log();
  NIMBRA_INFO("Starting nimbo-engine-server v{}", kServerVersionText);
  core::trace::set_trace_sample_rate(cli.trace_sample_rate);

  if (auto driver = init_cuda_driver(); !driver) return driver;
  if (auto checked = check_cuda_version::preflight(); !checked) {
    return std::unexpected(RunError::bare(std::move(checked).error().message));
  }
  auto gpus = startup::determine_gpu_list(cli.devices);
  if (!gpus) return std::unexpected(from_startup(gpus.error()));
  if (auto contexts = startup::init_cuda_contexts(*gpus); !contexts) {
    return std::unexpected(from_startup(contexts.error()));
  }
  auto registry = startup::start_cuda_registry();
  if (!registry) return std::unexpected(from_startup(registry.error()));

  // Leaving the option out is valid; only an explicit zero is refused.
  if (cli.hint_value_size) {
    if (*cli.hint_value_size == 0) {
      return std::unexpected(RunError::message("--hint-value-size must be greater than zero when set"));
    }
    NIMBRA_INFO("Value size hint set to {} bytes", *cli.hint_value_size);
  }
  NIMBRA_INFO("Creating NimboEngine with pinned memory pool: {:.2f} GiB ({} bytes), hugepages={}",
              static_cast<double>(cli.pool_size) / kGiB, cli.pool_size, cli.use_hugepages);
  if (!cli.ssd_cache_path.empty()) {
    NIMBRA_INFO(
        "SSD cache enabled: paths={}, capacity={:.2f} GiB, shards={}, write_queue={}, prefetch_queue={}, "
        "write_inflight={}, prefetch_inflight={}",
        fmt::join(cli.ssd_cache_path, ", "), static_cast<double>(cli.ssd_cache_capacity) / kGiB,
        cli.ssd_cache_shards, cli.ssd_write_queue_depth, cli.ssd_prefetch_queue_depth, cli.ssd_write_inflight,
        cli.ssd_prefetch_inflight);
  }
  // Warnings do not stop the start-up.
  for (const std::string& warning : cross_node_warnings(cli)) NIMBRA_WARN("{}", warning);
  core::StorageConfig storage = storage_config_from(cli);
  if (cli.pool_shards > 1) NIMBRA_INFO("Pinned memory pool sharding enabled: {} shards", cli.pool_shards);
  if (cli.enable_lfu_admission) NIMBRA_INFO("TinyLFU cache admission enabled");
  if (cli.disable_numa_affinity) NIMBRA_INFO("NUMA-aware memory allocation disabled");

  // Declared before metrics, hll and inputs, so it is destroyed after them.
  common::rt::Runtime runtime;
  auto metrics = metric::init_metrics(cli.enable_prometheus, cli.metrics_otel_endpoint, cli.metrics_period_secs);
  if (!metrics) return std::unexpected(RunError::component(metrics.error().display_text()));

  // An unparsable window list ends the start-up here, before a tracker or gauge exists.
  auto windows = cli::parse_hll_windows(cli.metric_hll_windows);
  if (!windows) {
    return std::unexpected(RunError::message(fmt::format("invalid --metric-hll-windows: {}", windows.error())));
  }
  std::vector<common::hll::HllWindow> hll_windows;
  for (const cli::HllWindow& window : *windows) {
    hll_windows.emplace_back(window.label, std::chrono::seconds(window.seconds));
  }
  // Shared ownership: the gauge callbacks keep one reference for the life of the process, and the
  // inputs carry another to the service.
  auto hll = std::make_shared<metric::SharedHllTracker>(hll_windows, cli.metric_hll_bucket_bits);
  // Has to follow init_metrics, because the gauges attach to whichever global meter provider is
  // installed at this moment.
  metric::register_hll_gauges(hll);

  auto inputs = std::make_unique<AsyncMainInputs>();
  inputs->addr = cli.addr;
  inputs->http_addr = cli.http_addr;
  inputs->pool_size = cli.pool_size;
  inputs->use_hugepages = cli.use_hugepages;
  inputs->enable_prometheus = cli.enable_prometheus;
  inputs->storage = std::move(storage);
  inputs->registry.emplace(std::move(*registry));
  inputs->hll = std::move(hll);
  inputs->metrics = std::move(*metrics);
  // run_async holds the runtime by reference; that stays valid because block_on does not leave
  // this frame before the coroutine has finished.
  return runtime.block_on(run_async(std::move(inputs), runtime));
}

}  // namespace nimbra::server
