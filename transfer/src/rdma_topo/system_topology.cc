/*
 * Discovers GPUs through nvidia-smi and RDMA NICs through sysfs, then groups them with the CPUs of
 * the same NUMA node. Detection is best effort: a source that fails contributes nothing and the
 * others still count. The PCI address ties the steps together, as it gives each device its node
 * during detection and its root port and link text when the summary is written. The summary reads
 * sysfs again, so it needs the same root that detection used.
 */
#include "transfer/src/rdma_topo/system_topology.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/src/logging/logging.h"
#include "common/src/numa/cpu_topology.h"
#include "common/src/numa/subprocess.h"
#include "common/src/numa/text.h"
#include "transfer/src/rdma_topo/pci_sysfs.h"

namespace nimbra::transfer {
namespace {

constexpr std::string_view kLogTarget = "nimbra_transfer::rdma_topo";
using common::numa::trim_whitespace;

// Lower case, then the domain brought to 4 digits: "3B:00.0" ->
// "0000:3b:00.0", "00000000:17:00.0" -> "0000:17:00.0".
std::string normalise_gpu_address(std::string_view field) {
  // sysfs names its device directories in lower case with a four-digit domain, so the address must
  // take that form before it can be used in a path.
  std::string address(trim_whitespace(field));
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 1) return fmt::format("0000:{}", address);
  if (colons == 2) {
    const std::size_t first = address.find(':');
    if (first > 4) return fmt::format("{}:{}", address.substr(first - 4, 4), address.substr(first + 1));
  }
  // Any other number of colons leaves the text as it is; the address check in the sysfs helpers
  // then rejects it and the node becomes -1.
  return address;
}

}  // namespace

// "0, 00000000:17:00.0" gives index 0 and "0000:17:00.0". A line without a comma or with a
// non-numeric index, such as a message, gives nullopt. The address itself is not checked here, so
// it may be empty.
std::optional<std::pair<std::uint32_t, std::string>> parse_gpu_line(std::string_view line) {
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto index = common::numa::parse_u32(trim_whitespace(line.substr(0, comma)));
  if (!index) return std::nullopt;
  return std::make_pair(*index, normalise_gpu_address(line.substr(comma + 1)));
}

std::vector<GpuInfo> detect_gpus(const TopologySources& sources) {
  static const std::array<std::string, 2> kArgs = {"--query-gpu=index,pci.bus_id", "--format=csv,noheader"};
  std::vector<GpuInfo> gpus;
  auto run = common::numa::run_captured(sources.nvidia_smi.program, kArgs, sources.nvidia_smi.timeout);
  // A host without a working nvidia-smi is treated as a host without GPUs, not as an error.
  if (!run || !run->success) return gpus;
  const std::string text = common::numa::utf8_lossy(run->stdout_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a final newline the last line takes everything and leaves rest empty, which ends the
    // loop. The views point into text, so text must outlive them.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = parse_gpu_line(line);
    if (!parsed) continue;
    GpuInfo gpu;
    gpu.index = parsed->first;
    gpu.pci_address = std::move(parsed->second);
    gpu.numa_node = read_numa_node_sysfs(gpu.pci_address, sources.sys_root);
    gpus.push_back(std::move(gpu));
  }
  // The order is by index; lines that repeat an index keep the order in which they were printed.
  std::stable_sort(gpus.begin(), gpus.end(), [](const GpuInfo& a, const GpuInfo& b) { return a.index < b.index; });
  return gpus;
}

std::vector<RdmaNicInfo> detect_rdma_nics(const std::filesystem::path& sys_root) {
  std::vector<RdmaNicInfo> nics;
  const std::filesystem::path class_dir = sys_root / "class/infiniband";
  std::error_code ec;
  // The error code overload does not throw, and a failed check counts as a missing directory.
  if (!std::filesystem::exists(class_dir, ec)) {
    NIMBRA_DEBUG("/sys/class/infiniband not found, no RDMA NICs detected");
    return nics;
  }
  std::filesystem::directory_iterator it(class_dir, ec);
  if (ec) {
    NIMBRA_WARN("Failed to read /sys/class/infiniband: {}", ec.message());
    return nics;
  }
  // An error while advancing ends the scan, and the NICs collected up to then are still returned.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // Skips bonded devices by name, for example "mlx5_bond_0".
    if (!common::numa::is_valid_utf8(name) || name.find("bond") != std::string::npos) continue;
    std::error_code link_ec;
    // Only the link's text is needed: a target such as "../../../0000:3b:00.0" ends in the PCI
    // address. An entry without a device link is passed over.
    const std::filesystem::path target = std::filesystem::read_symlink(it->path() / "device", link_ec);
    if (link_ec) continue;
    const std::string pci_address = target.filename().native();
    if (pci_address.empty() || !common::numa::is_valid_utf8(pci_address)) continue;
    RdmaNicInfo nic;
    nic.name = name;
    nic.pci_address = pci_address;
    // A node of -1 does not drop the NIC from this list, though detect() will place it in no
    // group.
    nic.numa_node = read_numa_node_sysfs(pci_address, sys_root);
    nics.push_back(std::move(nic));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The comparison is by
  // character, which puts "mlx5_10" before "mlx5_2".
  std::sort(nics.begin(), nics.end(), [](const RdmaNicInfo& a, const RdmaNicInfo& b) { return a.name < b.name; });
  return nics;
}

SystemTopology SystemTopology::detect(const TopologySources& sources) {
  const std::vector<GpuInfo> gpus = detect_gpus(sources);
  const std::vector<RdmaNicInfo> nics = detect_rdma_nics(sources.sys_root);
  // Unreadable CPU data becomes an empty map, so groups can still form from the devices alone.
  const common::numa::CpuTopologyMap cpus =
      common::numa::read_cpu_topology_from_sysfs(sources.sys_root).value_or(common::numa::CpuTopologyMap{});

  // The union of nodes seen by any source; the ordered set makes the groups come out in ascending
  // node order.
  std::set<std::uint32_t> nodes;
  for (const GpuInfo& gpu : gpus) {
    // The sign check has to precede the cast, since -1 would turn into node 4294967295.
    if (gpu.numa_node >= 0) nodes.insert(static_cast<std::uint32_t>(gpu.numa_node));
  }
  for (const RdmaNicInfo& nic : nics) {
    if (nic.numa_node >= 0) nodes.insert(static_cast<std::uint32_t>(nic.numa_node));
  }
  // A node that has CPUs but no devices still gets a group.
  for (const auto& [node, ids] : cpus) nodes.insert(node);

  SystemTopology topology;
  for (const std::uint32_t node : nodes) {
    NumaGroup group;
    group.node = common::numa::NumaNode(node);
    // Devices are copied into the group of their node. Those with an unknown node match none and
    // so are missing from the topology and its summary.
    for (const GpuInfo& gpu : gpus) {
      if (gpu.numa_node >= 0 && static_cast<std::uint32_t>(gpu.numa_node) == node) group.gpus.push_back(gpu);
    }
    for (const RdmaNicInfo& nic : nics) {
      if (nic.numa_node >= 0 && static_cast<std::uint32_t>(nic.numa_node) == node) group.nics.push_back(nic);
    }
    if (const auto found = cpus.find(node); found != cpus.end()) group.cpus = found->second;
    topology.groups.push_back(std::move(group));
  }
  return topology;
}

std::vector<std::string> SystemTopology::summary_lines(const std::filesystem::path& sys_root) const {
  std::vector<std::string> lines = {"=== Nimbra System Topology ===", ""};
  for (const NumaGroup& group : groups) {
    lines.push_back(fmt::format("{}:", group.node));
    std::vector<std::string> gpu_texts;
    for (const GpuInfo& gpu : group.gpus) gpu_texts.push_back(std::to_string(gpu.index));
    // The inner format turns the join into a string, so both arms of the conditional have a common
    // type.
    lines.push_back(fmt::format("  GPUs: {}", gpu_texts.empty() ? "(none)" : fmt::format("{}", fmt::join(gpu_texts, ", "))));
    std::vector<std::string> nic_texts;
    for (const RdmaNicInfo& nic : group.nics) nic_texts.push_back(fmt::format("{} ({})", nic.name, nic.pci_address));
    lines.push_back(fmt::format("  NICs: {}", nic_texts.empty() ? "(none)" : fmt::format("{}", fmt::join(nic_texts, ", "))));
    lines.push_back(fmt::format("  CPUs: {}", group.cpus.empty() ? "(none)" : common::numa::format_cpu_list(group.cpus)));

    // Keyed by the first address on each device's path, so devices below the same root port share
    // one line, which shows a GPU and a NIC that sit close together. A device whose path cannot be
    // resolved goes under "?".
    std::map<std::string, std::vector<std::string>> by_root;
    auto add = [&](std::string_view label, const std::string& address) {
      const std::vector<std::string> path = get_pcie_path(address, sys_root);
      by_root[path.empty() ? std::string("?") : path.front()].push_back(format_pci_device(label, address, sys_root));
    };
    for (const GpuInfo& gpu : group.gpus) {
      // A GPU line may have carried no address; detect_rdma_nics already leaves out NICs with an
      // empty one.
      if (!gpu.pci_address.empty()) add(fmt::format("GPU {}", gpu.index), gpu.pci_address);
    }
    for (const RdmaNicInfo& nic : group.nics) add(nic.name, nic.pci_address);
    if (!by_root.empty()) {
      lines.emplace_back("  PCIe:");
      for (const auto& [root, devices] : by_root) {
        // Gives, for example, "[0000:16:02.0] GPU 0 (0000:18:00.0, PCIe 4.0 x16), mlx5_0
        // (0000:19:00.0)" when the NIC's link could not be read.
        lines.push_back(fmt::format("    [{}] {}", root, fmt::join(devices, ", ")));
      }
    }
  }
  return lines;
}

void SystemTopology::log_summary(const std::filesystem::path& sys_root) const {
  // One log record per line, with the text passed as an argument so that braces in it are not
  // taken as format fields.
  for (const std::string& line : summary_lines(sys_root)) NIMBRA_INFO("{}", line);
}

}  // namespace nimbra::transfer
