/*
 * Asks nvidia-smi how many GPUs there are and which NUMA node each is near, reads the CPU nodes
 * from sysfs, and answers lookups over the result. detect() makes the count query first, because
 * the count decides how many per-GPU queries follow; the sysfs read comes after it and happens
 * whatever the GPU part gave. Each query is split into a step that runs the program and a parser
 * that sees only its output bytes. The lookup and summary methods read the two filled members and
 * change nothing.
 */
#include "common/src/numa/numa_topology.h"

#include <algorithm>
#include <array>

#include "common/src/numa/cpu_topology.h"
#include "common/src/numa/subprocess.h"
#include "common/src/text/text.h"
#include "common/src/text/utf8.h"

namespace nimbra::common::numa {
namespace {
constexpr std::string_view kLogTarget = "nimbra_common::numa";
}  // namespace

TextResult<std::uint32_t> parse_gpu_count_output(std::string_view stdout_bytes) {
  // Bytes that are not UTF-8 are replaced, not refused, so that the error text can still quote
  // what the program printed.
  const std::string text = utf8_lossy(stdout_bytes);
  const std::string_view trimmed = trim_whitespace(first_line(text));
  const auto count = parse_u32(trimmed);
  if (!count) {
    return std::unexpected(fmt::format("Failed to parse GPU count '{}': {}", trimmed, count.error()));
  }
  return *count;
}

TextResult<std::uint32_t> query_gpu_count(const NvidiaSmi& nvidia_smi) {
  static const std::array<std::string, 2> kArgs = {"--query-gpu=count", "--format=csv,noheader"};
  auto run = run_captured(nvidia_smi.program, kArgs, nvidia_smi.timeout);
  // An empty run means the program gave no outcome, for example because it was not found or was
  // killed at the timeout. A run without success did end, so its standard error is there to quote.
  if (!run) {
    return std::unexpected(fmt::format("nvidia-smi not found or failed to execute: {}", run.error()));
  }
  if (!run->success) {
    return std::unexpected(fmt::format("nvidia-smi failed: {}", utf8_lossy(run->stderr_bytes)));
  }
  return parse_gpu_count_output(run->stdout_bytes);
}

NumaNode parse_nearby_numa_output(std::string_view stdout_bytes) {
  // Stricter than the count parser: a bad byte anywhere, even after the first line, gives UNKNOWN,
  // as there is no error text to quote it in.
  if (stdout_bytes.empty() || !is_valid_utf8(stdout_bytes)) return NumaNode::UNKNOWN;
  const std::string_view line = first_line(stdout_bytes);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return NumaNode::UNKNOWN;
  std::string_view field = line.substr(colon + 1);
  // Keeps what lies between the first and second colon, so "a:2:3" gives 2. Without a second colon
  // find() returns npos and substr() keeps the whole rest.
  field = field.substr(0, field.find(':'));
  const auto node = parse_u32(trim_whitespace(field));
  return node ? NumaNode(*node) : NumaNode::UNKNOWN;
}

NumaNode get_device_numa_node(std::uint32_t gpu, const NvidiaSmi& nvidia_smi) {
  const std::array<std::string, 4> args = {"topo", "--get-numa-id-of-nearby-cpu", "-i",
                                           std::to_string(gpu)};
  auto run = run_captured(nvidia_smi.program, args, nvidia_smi.timeout);
  if (!run || !run->success) return NumaNode::UNKNOWN;
  return parse_nearby_numa_output(run->stdout_bytes);
}

NumaTopology NumaTopology::detect(const std::filesystem::path& sys_root,
                                  const NvidiaSmi& nvidia_smi) {
  NumaTopology topology;
  const auto count = query_gpu_count(nvidia_smi);
  if (!count) {
    NIMBRA_WARN("{}", count.error());
  } else if (*count > kMaxGpuCount) {
    // A garbage count must not start billions of processes one after another.
    NIMBRA_WARN("GPU count {} is above the supported maximum of {}; ignoring GPUs", *count,
                kMaxGpuCount);
  } else {
    for (std::uint32_t gpu = 0; gpu < *count; ++gpu) {
      // The cast cannot overflow, since gpu stays below kMaxGpuCount. An entry is stored even when
      // the node is UNKNOWN, which keeps a counted GPU apart from an index that does not exist.
      topology.gpu_numa.emplace(static_cast<std::int32_t>(gpu), get_device_numa_node(gpu, nvidia_smi));
    }
  }
  if (auto cpus = read_cpu_topology_from_sysfs(sys_root)) {
    // Nothing sorts afterwards, so the ascending order of numa_nodes rests on the iteration order
    // of what the reader returns.
    for (const auto& [node, list] : *cpus) topology.numa_nodes.push_back(node);
  } else {
    topology.numa_nodes = {0};
  }
  return topology;
}

std::vector<std::pair<logging::Level, std::string>> NumaTopology::summary_lines() const {
  using logging::Level;
  std::vector<std::pair<Level, std::string>> lines;
  lines.emplace_back(Level::kInfo, "=== GPU-NUMA Topology ===");
  lines.emplace_back(Level::kInfo, fmt::format("NUMA nodes: {}", numa_nodes.size()));
  // Also reached when nvidia-smi ran but reported zero GPUs or a count above the limit.
  if (gpu_numa.empty()) {
    lines.emplace_back(Level::kWarn, "No GPU NUMA affinity detected (nvidia-smi unavailable?)");
  }
  for (const auto& [gpu, node] : gpu_numa) {
    lines.emplace_back(Level::kInfo, fmt::format("  GPU {} -> {}", gpu, node));
  }
  return lines;
}

void NumaTopology::log_summary() const {
  for (const auto& [level, text] : summary_lines()) {
    NIMBRA_LOG_AT(level, kLogTarget, "{}", text);
  }
}

NumaNode NumaTopology::numa_for_gpu(std::int32_t gpu) const {
  // An index with no entry, such as -1, gives the same answer as a GPU whose node was not
  // determined.
  const auto it = gpu_numa.find(gpu);
  return it == gpu_numa.end() ? NumaNode::UNKNOWN : it->second;
}

std::vector<NumaNode> NumaTopology::gpu_numa_nodes() const {
  std::vector<NumaNode> nodes;
  for (const auto& [gpu, node] : gpu_numa) {
    if (!node.is_unknown()) nodes.push_back(node);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: 1, 0, 1 becomes
  // 0, 1, 1 and then 0, 1.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

}  // namespace nimbra::common::numa
