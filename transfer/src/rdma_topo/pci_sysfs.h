// What sysfs tells about one PCI device: its NUMA node, the chain of PCI
// addresses from its root port down to it, and its PCIe link.
//
// Every function takes the sysfs root ("/sys" on a real host, a temporary
// tree in tests) and a PCI address as text. An address is put into a sysfs
// path only when it has the form domain:bus:device.function in hexadecimal
// (4 to 8 domain digits, 2 bus digits, 2 device digits, 1 function digit);
// any other text is treated as a device sysfs does not know: node -1, an
// empty path, no link text.
//
// Thread safety: stateless; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::transfer {

// The NUMA node of a device whose node cannot be read.
inline constexpr std::int32_t kUnknownNumaNode = -1;

// True for "dddd:bb:dd.f" (hexadecimal digits of either case; the domain may
// have up to 8 digits).
bool is_pci_address(std::string_view address);

// <sys_root>/bus/pci/devices/<address>/numa_node as a signed 32-bit number;
// -1 when the address is malformed or the file cannot be read or parsed.
std::int32_t read_numa_node_sysfs(std::string_view address, const std::filesystem::path& sys_root = "/sys");

// The PCI addresses on the device's canonical sysfs path, upstream first
// (the root port, ..., the device itself); empty when the path cannot be
// resolved.
std::vector<std::string> get_pcie_path(std::string_view address, const std::filesystem::path& sys_root = "/sys");

// "GPU 0 (0000:18:00.0, PCIe 4.0 x16)", or "GPU 0 (0000:18:00.0)" when the
// link speed or width is missing or not understood.
std::string format_pci_device(std::string_view label, std::string_view address,
                              const std::filesystem::path& sys_root = "/sys");

// The PCIe version of a max_link_speed text ("16.0 GT/s PCIe" -> "4.0"); "?"
// for a speed not in the table.
std::string_view pcie_version_of_speed(std::string_view speed_text);

}  // namespace nimbra::transfer
