// NumaTopology: which NUMA node each GPU is nearest to, and which NUMA nodes
// the host's CPUs form.
//
// Detected once (NumaTopology::detect) when the engine is built, then shared
// read-only (callers hold it by std::shared_ptr<const NumaTopology>). Detection
// never fails: what cannot be learnt is logged at warn and left empty or
// UNKNOWN. GPUs are asked through `nvidia-smi`, one process at a time, each
// bounded by NvidiaSmi::timeout (a program still running then is killed and
// counts as not started).
//
// Seams: the sysfs root and the nvidia-smi program (a name looked up through
// PATH, or a path) are arguments, so tests run against fake trees and scripts.
//
// Thread safety: an immutable value after detect(); every function here may run
// on any thread at once. detect() blocks while nvidia-smi runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/numa/numa_node.h"

namespace nimbra::common::numa {

struct NvidiaSmi {
  std::string program = "nvidia-smi";
  std::chrono::milliseconds timeout{10'000};
};

// A reported GPU count above this is taken as garbage: warned about, and the
// host is treated as having no GPUs.
inline constexpr std::uint32_t kMaxGpuCount = 256;

struct NumaTopology {
  // CPU NUMA nodes, ascending, distinct; [0] when sysfs could not be read.
  std::vector<std::uint32_t> numa_nodes;
  // GPU index -> nearest node; one entry per GPU from 0 to count - 1 (UNKNOWN
  // where not determined); empty when the GPU count is unknown.
  std::map<std::int32_t, NumaNode> gpu_numa;

  static NumaTopology detect(const std::filesystem::path& sys_root = "/sys",
                             const NvidiaSmi& nvidia_smi = {});

  // The summary lines in order, as log_summary writes them.
  std::vector<std::pair<logging::Level, std::string>> summary_lines() const;
  void log_summary() const;

  NumaNode numa_for_gpu(std::int32_t gpu) const;
  // The distinct known nodes of all GPUs, ascending (no UNKNOWN).
  std::vector<NumaNode> gpu_numa_nodes() const;
};

// "nvidia-smi --query-gpu=count --format=csv,noheader". The error is the whole
// warning text: "nvidia-smi not found or failed to execute: {}",
// "nvidia-smi failed: {}" (its standard error) or
// "Failed to parse GPU count '{}': {}".
[[nodiscard]] TextResult<std::uint32_t> query_gpu_count(const NvidiaSmi& nvidia_smi = {});

// "nvidia-smi topo --get-numa-id-of-nearby-cpu -i <gpu>": the number after the
// first colon of the first output line; UNKNOWN on any failure. Logs nothing.
NumaNode get_device_numa_node(std::uint32_t gpu, const NvidiaSmi& nvidia_smi = {});

// Pure parts of the two queries, over the program's standard output.
[[nodiscard]] TextResult<std::uint32_t> parse_gpu_count_output(std::string_view stdout_bytes);
NumaNode parse_nearby_numa_output(std::string_view stdout_bytes);

}  // namespace nimbra::common::numa
