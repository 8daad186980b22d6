/*
 * Turns a node's CPU list from sysfs into a bit mask and applies it to the calling thread. The
 * checks all come before the one sched_setaffinity call, so an early error return has changed
 * nothing.
 */
#include "common/src/numa/pin.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/src/numa/cpu_topology.h"

namespace nimbra::common::numa {
namespace {
constexpr std::size_t kBaseSetBits = 1024;
}  // namespace

TextStatus pin_thread_to_numa_node(NumaNode node, const std::filesystem::path& sys_root) {
  if (node.is_unknown()) return std::unexpected("Cannot pin to unknown NUMA node");
  auto topology = read_cpu_topology_from_sysfs(sys_root);
  if (!topology) {
    return std::unexpected(fmt::format("Failed to get NUMA topology: {}", topology.error()));
  }
  const auto it = topology->find(node.value());
  if (it == topology->end()) {
    return std::unexpected(fmt::format("No CPUs found for NUMA node {}", node.value()));
  }
  const std::vector<std::uint64_t>& cpus = it->second;
  // A node may be listed with a blank cpulist. max_element below needs at least one element to
  // point at.
  if (cpus.empty()) {
    return std::unexpected(fmt::format("CPU list is empty for NUMA node {}", node.value()));
  }
  const std::uint64_t max_id = *std::max_element(cpus.begin(), cpus.end());
  // Checked before the mask is allocated, because its size grows with the largest id: 65535 takes
  // 1024 words, or 8192 bytes.
  if (max_id > kMaxPinnableCpuId) {
    return std::unexpected(fmt::format("CPU id {} of NUMA node {} is above the supported maximum of {}",
                                       max_id, node.value(), kMaxPinnableCpuId));
  }
  // Rounds up to whole 64-bit words that include max_id: 2000 gives 32 words, or 2048 bits, while
  // 70 gives 128 and is raised to 1024.
  const std::size_t bits = std::max<std::size_t>(kBaseSetBits, (max_id / 64 + 1) * 64);
  std::vector<std::uint64_t> words(bits / 64, 0);
  // CPU 70, for example, is bit 6 of word 1.
  for (const std::uint64_t cpu : cpus) words[cpu / 64] |= std::uint64_t{1} << (cpu % 64);
  // Thread id 0 names the calling thread.
  if (::sched_setaffinity(0, words.size() * sizeof(std::uint64_t),
                          reinterpret_cast<const cpu_set_t*>(words.data())) != 0) {
    return std::unexpected(fmt::format("sched_setaffinity failed: {}", os_error_text(errno)));
  }
  return {};
}

}  // namespace nimbra::common::numa
