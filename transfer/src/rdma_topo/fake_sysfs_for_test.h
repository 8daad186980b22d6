// Test helper: PCI devices and RDMA NICs in a fake sysfs tree (on top of
// common's FakeHost, which brings the NUMA nodes and tool scripts).
//
// add_pci_device places the device directory under
// <root>/devices/pci<domain:bus>/<chain...>/<address> and links
// <root>/bus/pci/devices/<address> to it, as the kernel does.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/src/numa/fake_host_for_test.h"

namespace nimbra::transfer::testing {

struct FakePciDevice {
  std::string address;
  std::vector<std::string> upstream;  // bridges from the root port down, e.g. {"0000:16:02.0"}
  std::optional<std::string> numa_node;
  std::optional<std::string> max_link_speed;
  std::optional<std::string> max_link_width;
};

class FakeSysfs : public common::numa::testing::FakeHost {
 public:
  std::filesystem::path add_pci_device(const FakePciDevice& device) const {
    std::filesystem::path dir = root() / "devices" / ("pci" + device.address.substr(0, 7));
    for (const std::string& bridge : device.upstream) dir /= bridge;
    dir /= device.address;
    std::filesystem::create_directories(dir);
    if (device.numa_node) std::ofstream(dir / "numa_node") << *device.numa_node;
    if (device.max_link_speed) std::ofstream(dir / "max_link_speed") << *device.max_link_speed;
    if (device.max_link_width) std::ofstream(dir / "max_link_width") << *device.max_link_width;
    std::filesystem::create_directories(root() / "bus/pci/devices");
    std::filesystem::create_directory_symlink(dir, root() / "bus/pci/devices" / device.address);
    return dir;
  }

  // <root>/class/infiniband/<name>, its "device" link pointing at a
  // directory named `pci_address` (made when absent).
  void add_rdma_nic(const std::string& name, const std::string& pci_address) const {
    const std::filesystem::path nic = root() / "class/infiniband" / name;
    std::filesystem::create_directories(nic);
    std::filesystem::path target = root() / "bus/pci/devices" / pci_address;
    if (!std::filesystem::exists(target)) target = root() / "devices/unattached" / pci_address;
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, nic / "device");
  }

  // An nvidia-smi stand-in printing `output` (exit status 0).
  std::filesystem::path add_nvidia_smi(const std::string& output) const {
    return add_script("nvidia-smi", "printf '%s' '" + output + "'");
  }
};

}  // namespace nimbra::transfer::testing
