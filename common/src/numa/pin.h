// Binding the calling thread to the CPUs of one NUMA node.
//
// pin_thread_to_numa_node reads the node's CPU list from sysfs on every call
// (nothing is cached) and sets the calling thread's affinity to exactly those
// CPUs. It affects only the calling thread, takes no lock, logs nothing, and
// leaves the affinity unchanged when it fails. `sys_root` is "/sys" on a real
// host and a temporary tree in tests.
//
// CPU ids of 1024 and above: the affinity set is 1024 bits (128 bytes) as long
// as every id fits, and grows to hold the largest id otherwise, up to
// kMaxPinnableCpuId; a larger id fails with
// "CPU id {} of NUMA node {} is above the supported maximum of {}".
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"

namespace nimbra::common::numa {

inline constexpr std::uint64_t kMaxPinnableCpuId = 65'535;

// Errors: "Cannot pin to unknown NUMA node", "Failed to get NUMA topology: {}",
// "No CPUs found for NUMA node {}", "CPU list is empty for NUMA node {}",
// "sched_setaffinity failed: {}" (node numbers shown as plain decimals).
[[nodiscard]] TextStatus pin_thread_to_numa_node(NumaNode node,
                                                 const std::filesystem::path& sys_root = "/sys");

}  // namespace nimbra::common::numa
