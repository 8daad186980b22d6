// The CPU lists of the host's NUMA nodes, as the kernel publishes them under
// <sys_root>/devices/system/node/node<N>/cpulist, and their compact text form.
//
// read_cpu_topology_from_sysfs reads sysfs afresh on every call and keeps
// nothing; `sys_root` is "/sys" on a real host and a temporary tree in tests.
// Its error texts name "/sys/devices/system/node" whatever the root.
//
// Thread safety: all functions are stateless and may run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error/result.h"

namespace nimbra::common::numa {

// Node number -> its CPU ids, ascending without duplicates; a memory-only node
// has an empty list.
using CpuTopologyMap = std::map<std::uint32_t, std::vector<std::uint64_t>>;

// One range may span at most this many ids ("0-18446744073709551615" in a
// cpulist file must not exhaust memory); a wider one fails with
// "CPU range too large: {}".
inline constexpr std::uint64_t kMaxCpuRangeIds = 1u << 16;

[[nodiscard]] TextResult<CpuTopologyMap> read_cpu_topology_from_sysfs(
    const std::filesystem::path& sys_root = "/sys");

// The CPU ids of one cpulist text ("0-3,8-11"), sorted, without duplicates.
// Blank text gives an empty list. Errors: "Invalid CPU range format: {}",
// "Invalid CPU ID: {}", "CPU range too large: {}".
[[nodiscard]] TextResult<std::vector<std::uint64_t>> parse_cpu_list(std::string_view text);

// Runs of consecutive ids as "a-b", single ids as "a", joined by ","; only an
// id one above the run's last extends the run (3,1 stays "3,1").
std::string format_cpu_list(std::span<const std::uint64_t> cpus);

}  // namespace nimbra::common::numa
