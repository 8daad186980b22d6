// SystemTopology: where the host's GPUs, RDMA NICs and CPUs sit, per NUMA
// node, with the PCIe root port and link of each GPU and NIC.
//
// It exists to be logged once when the RDMA transport has been set up, so an
// operator can see whether GPUs and NICs share a NUMA node and a root port;
// nothing reads it afterwards. Detection never fails: a source that cannot be
// read contributes nothing. GPUs and NICs whose node is unknown belong to no
// group and do not appear in the summary.
//
// Sources (TopologySources, so tests use fake trees and scripts): nvidia-smi
// for the GPU indices and PCI bus ids (run with standard input on /dev/null
// and killed when it outlives its time limit), <sys_root>/class/infiniband
// for the NICs, <sys_root>/bus/pci/devices for NUMA nodes and PCIe links,
// <sys_root>/devices/system/node for the CPU lists.
//
// Thread safety: detect() builds a new immutable value and blocks while
// nvidia-smi runs; the value may be read from any thread.
//
// Log target: nimbra_transfer::rdma_topo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/numa/numa_node.h"
#include "common/src/numa/numa_topology.h"

namespace nimbra::transfer {

struct GpuInfo {
  std::string pci_address;  // domain:bus:device.function, lower case
  std::uint32_t index = 0;  // as nvidia-smi reports it
  std::int32_t numa_node = -1;

  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct RdmaNicInfo {
  std::string name;         // directory name under /sys/class/infiniband
  std::string pci_address;  // last component of its "device" link, as it stands
  std::int32_t numa_node = -1;

  friend bool operator==(const RdmaNicInfo&, const RdmaNicInfo&) = default;
};

struct NumaGroup {
  std::vector<GpuInfo> gpus;          // ascending index
  std::vector<RdmaNicInfo> nics;      // ascending name (byte-wise)
  std::vector<std::uint64_t> cpus;    // ascending; empty when unknown
  common::numa::NumaNode node;
};

struct TopologySources {
  std::filesystem::path sys_root = "/sys";
  common::numa::NvidiaSmi nvidia_smi;
};

struct SystemTopology {
  std::vector<NumaGroup> groups;  // ascending node

  static SystemTopology detect(const TopologySources& sources = {});

  // The summary's lines in order, as log_summary writes them (each at info).
  std::vector<std::string> summary_lines(const std::filesystem::path& sys_root = "/sys") const;
  void log_summary(const std::filesystem::path& sys_root = "/sys") const;
};

// One line of "nvidia-smi --query-gpu=index,pci.bus_id --format=csv,noheader"
// as (index, normalised PCI address); nothing for a line to skip.
std::optional<std::pair<std::uint32_t, std::string>> parse_gpu_line(std::string_view line);

// The GPUs nvidia-smi reports, ascending index (stable); empty when it cannot
// be run or fails.
std::vector<GpuInfo> detect_gpus(const TopologySources& sources);

// The RDMA NICs under <sys_root>/class/infiniband, ascending name; bonded
// devices (names containing "bond") are left out.
std::vector<RdmaNicInfo> detect_rdma_nics(const std::filesystem::path& sys_root);

}  // namespace nimbra::transfer
