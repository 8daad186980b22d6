/*
 * Checks the topology code from the single parsers up to a whole detection, against a fake sysfs
 * tree and shell scripts that stand in for nvidia-smi, so no GPU or NIC is needed. The parser
 * tests walk tables of rows, with SCOPED_TRACE naming the row that failed. The end-to-end tests
 * fill the tree, point TopologySources at its root and the script, run detect() and then ask for
 * summary_lines(). The detected value holds no link speeds or root ports, so the summary needs the
 * same root, with the tree still in place.
 */
#include "transfer/src/rdma_topo/system_topology.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/src/rdma_topo/fake_sysfs_for_test.h"
#include "transfer/src/rdma_topo/pci_sysfs.h"

namespace nimbra::transfer {
namespace {

using testing::FakePciDevice;
using testing::FakeSysfs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseGpuLine, NormalisesTheAddressAndSkipsBadLines) {
  struct Row {
    std::string line;
    std::optional<std::pair<std::uint32_t, std::string>> want;
  };
  // An eight-digit domain is cut to four (00000000:18:00.0 becomes 0000:18:00.0), a missing one
  // becomes 0000, and hex digits become lower case. The address itself is not validated, so
  // "weird" comes through unchanged. The index is strict: 4294967296 is one more than a uint32
  // holds, and the line is skipped rather than wrapped to 0.
  const Row rows[] = {
      {"0, 00000000:18:00.0", std::pair<std::uint32_t, std::string>{0, "0000:18:00.0"}},
      {"1, 3B:00.0", std::pair<std::uint32_t, std::string>{1, "0000:3b:00.0"}},
      {"+2 ,0000:5E:00.0 ", std::pair<std::uint32_t, std::string>{2, "0000:5e:00.0"}},
      {"3, weird", std::pair<std::uint32_t, std::string>{3, "weird"}},
      {"GPU-0, 0000:18:00.0", std::nullopt},
      {", 0000:18:00.0", std::nullopt},
      {"4294967296, 0000:18:00.0", std::nullopt},
      {"0 0000:18:00.0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(parse_gpu_line(row.line), row.want);
  }
}

TEST(PciAddress, AcceptsOnlyDomainBusDeviceFunction) {
  struct Row {
    std::string address;
    bool valid;
  };
  // The address is used as a path component under sysfs, so a slash or ".." anywhere must make it
  // invalid. Domains longer than four digits are legal (10000), but nine digits are too many, and
  // the function is exactly one digit.
  const Row rows[] = {
      {"0000:18:00.0", true},        {"0000:3B:00.7", true},       {"10000:e1:00.0", true},
      {"0000:18:00", false},         {"18:00.0", false},           {"0000:18:00.0/..", false},
      {"../../../etc", false},       {"0000:18:0g.0", false},      {"0000:18:00.00", false},
      {"", false},                   {"000000000:18:00.0", false}, {"0000:18/00.0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(is_pci_address(row.address), row.valid);
  }
}

TEST(ReadNumaNodeSysfs, ParsesTheFileAndNeverLeavesTheDeviceTree) {
  FakeSysfs host;
  struct Row {
    std::string address;
    std::optional<std::string> file;
    std::int32_t want;
  };
  // -1 stands both for a device that reports no node and for a file that is missing, empty,
  // malformed or out of range. 2147483648 is one above the int32 maximum, so it gives -1 instead
  // of overflowing.
  const Row rows[] = {
      {"0000:01:00.0", "1\n", 1},      {"0000:02:00.0", " +3 ", 3}, {"0000:03:00.0", "-1\n", -1},
      {"0000:04:00.0", "x1", -1},      {"0000:05:00.0", "", -1},    {"0000:06:00.0", std::nullopt, -1},
      {"0000:07:00.0", "2147483648", -1},
  };
  for (const Row& row : rows) {
    host.add_pci_device(FakePciDevice{row.address, {}, row.file, {}, {}});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(read_numa_node_sysfs(row.address, host.root()), row.want);
  }
  EXPECT_EQ(read_numa_node_sysfs("0000:99:00.0", host.root()), -1);
  // A file the text would reach through "..": never read.
  std::filesystem::create_directories(host.root() / "bus/escape");
  // From bus/pci/devices, "../../escape" resolves to this directory. The 5 differs from the -1
  // fallback, so following the path would show up in the result.
  std::ofstream(host.root() / "bus/escape/numa_node") << "5";
  EXPECT_EQ(read_numa_node_sysfs("../../escape", host.root()), -1);
}

TEST(PcieVersion, MapsLinkSpeeds) {
  // Text after the number, such as " PCIe" or a newline, does not matter, but the speed must be a
  // known one: 20.0 gives "?" and is not rounded to a neighbour.
  const std::pair<std::string, std::string> rows[] = {
      {"2.5 GT/s PCIe", "1.0"}, {"5.0 GT/s", "2.0"},  {"8.0 GT/s PCIe", "3.0"}, {"16.0 GT/s PCIe\n", "4.0"},
      {"32.0 GT/s", "5.0"},     {"64.0 GT/s", "6.0"}, {"20.0 GT/s", "?"},       {"", "?"},
  };
  for (const auto& [speed, version] : rows) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(pcie_version_of_speed(speed), version);
  }
}

TEST(FormatPciDevice, LinkTextOnlyWhenSpeedAndWidthAreKnown) {
  FakeSysfs host;
  host.add_pci_device({"0000:18:00.0", {"0000:16:02.0"}, "0", "16.0 GT/s PCIe\n", "16\n"});
  // The speed maps to "?" here, so the valid width is dropped too. The next two devices have a
  // good speed but a missing or blank width, with the same outcome.
  host.add_pci_device({"0000:19:00.0", {}, "0", "20.0 GT/s PCIe", "16"});
  host.add_pci_device({"0000:1a:00.0", {}, "0", "8.0 GT/s PCIe", std::nullopt});
  host.add_pci_device({"0000:1b:00.0", {}, "0", "8.0 GT/s PCIe", " \n"});
  EXPECT_EQ(format_pci_device("GPU 0", "0000:18:00.0", host.root()), "GPU 0 (0000:18:00.0, PCIe 4.0 x16)");
  EXPECT_EQ(format_pci_device("GPU 1", "0000:19:00.0", host.root()), "GPU 1 (0000:19:00.0)");
  EXPECT_EQ(format_pci_device("mlx5_0", "0000:1a:00.0", host.root()), "mlx5_0 (0000:1a:00.0)");
  EXPECT_EQ(format_pci_device("mlx5_1", "0000:1b:00.0", host.root()), "mlx5_1 (0000:1b:00.0)");
  EXPECT_EQ(format_pci_device("GPU 2", "not-an-address", host.root()), "GPU 2 (not-an-address)");
}

TEST(GetPciePath, ListsTheAddressesFromTheRootPortDown) {
  FakeSysfs host;
  // The second field lists the upstream ports from the root down. The device itself ends the path,
  // and the first entry is what the summary prints in brackets.
  host.add_pci_device({"0000:18:00.0", {"0000:16:02.0", "0000:17:00.0"}, "0", {}, {}});
  EXPECT_THAT(get_pcie_path("0000:18:00.0", host.root()),
              ElementsAre("0000:16:02.0", "0000:17:00.0", "0000:18:00.0"));
  EXPECT_THAT(get_pcie_path("0000:99:00.0", host.root()), IsEmpty());
}

// A two-node host: GPUs 0 and 1 and mlx5_0 on node 0 under two root ports,
// GPU 2 on node 1, a GPU and a NIC of unknown node, a bonded NIC, node 2 with
// CPUs only.
TEST(SystemTopology, DetectsAndSummarisesPerNode) {
  FakeSysfs host;
  host.add_node_root();
  host.add_node("node0", "0-3,8-11\n");
  host.add_node("node1", "4-7\n");
  host.add_node("node2", "12\n");
  host.add_pci_device({"0000:18:00.0", {"0000:16:02.0"}, "0\n", "16.0 GT/s PCIe", "16"});
  host.add_pci_device({"0000:19:00.0", {"0000:16:02.0"}, "0\n", "16.0 GT/s PCIe", "16"});
  host.add_pci_device({"0000:3b:00.0", {"0000:3a:02.0"}, "0\n", "16.0 GT/s PCIe", "16"});
  host.add_pci_device({"0000:86:00.0", {"0000:85:02.0"}, "1\n", "32.0 GT/s PCIe", "16"});
  host.add_pci_device({"0000:af:00.0", {}, "-1\n", {}, {}});
  host.add_rdma_nic("mlx5_0", "0000:19:00.0");
  // Shares its PCI address with mlx5_0, so only the name can cause it to be left out.
  host.add_rdma_nic("mlx5_bond_0", "0000:19:00.0");
  host.add_rdma_nic("mlx5_9", "0000:af:00.0");
  TopologySources sources;
  sources.sys_root = host.root();
  // The output is out of order, mixes CRLF with LF and holds two unusable lines. GPU 3 parses well
  // but sits on a device whose node is -1, so it joins no group.
  sources.nvidia_smi.program =
      host.add_nvidia_smi("1, 00000000:3B:00.0\r\n2, 86:00.0\n0, 00000000:18:00.0\nGPU-0, x\nno comma\n3, 0000:af:00.0\n")
          .string();

  const SystemTopology topology = SystemTopology::detect(sources);
  // Fatal on mismatch, because the checks below index into groups. Node 2 counts although it has
  // only CPUs.
  ASSERT_EQ(topology.groups.size(), 3u);
  EXPECT_EQ(topology.groups[0].gpus,
            (std::vector<GpuInfo>{{"0000:18:00.0", 0, 0}, {"0000:3b:00.0", 1, 0}}));
  EXPECT_EQ(topology.groups[0].nics, (std::vector<RdmaNicInfo>{{"mlx5_0", "0000:19:00.0", 0}}));

  // GPU 0 and mlx5_0 share root port 0000:16:02.0 and so share a line, while GPU 1 gets its own.
  // NUMA2 has no devices, so its "PCIe:" heading is omitted altogether.
  EXPECT_THAT(topology.summary_lines(host.root()),
              ElementsAre("=== Nimbra System Topology ===", "", "NUMA0:", "  GPUs: 0, 1",
                          "  NICs: mlx5_0 (0000:19:00.0)", "  CPUs: 0-3,8-11", "  PCIe:",
                          "    [0000:16:02.0] GPU 0 (0000:18:00.0, PCIe 4.0 x16), mlx5_0 (0000:19:00.0, PCIe 4.0 x16)",
                          "    [0000:3a:02.0] GPU 1 (0000:3b:00.0, PCIe 4.0 x16)", "NUMA1:", "  GPUs: 2",
                          "  NICs: (none)", "  CPUs: 4-7", "  PCIe:", "    [0000:85:02.0] GPU 2 (0000:86:00.0, PCIe 5.0 x16)",
                          "NUMA2:", "  GPUs: (none)", "  NICs: (none)", "  CPUs: 12"));
}

TEST(SystemTopology, MissingSourcesGiveTheHeaderOnly) {
  FakeSysfs host;
  struct Row {
    std::string name;
    std::string nvidia_smi_body;
  };
  // The first script prints a valid line before exiting with 3, which shows that output from a
  // failed run is discarded. In the second, exec replaces the shell with sleep, so the process
  // killed at the time limit is the sleeper itself. In the third, read meets end of file on
  // /dev/null and the address stays empty.
  const Row rows[] = {
      {"nvidia-smi fails", "echo '0, 0000:18:00.0'; exit 3"},
      {"nvidia-smi never ends", "exec sleep 30"},
      {"nvidia-smi waits for input", "read line; echo \"0, $line\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The device has a valid node, so a GPU wrongly accepted from the first script would create a
    // group and fail the test.
    host.add_pci_device({"0000:18:00.0", {}, "0", {}, {}});
    TopologySources sources;
    sources.sys_root = host.root();
    sources.nvidia_smi.program = host.add_script("smi", row.nvidia_smi_body).string();
    sources.nvidia_smi.timeout = std::chrono::milliseconds(300);
    const SystemTopology topology = SystemTopology::detect(sources);
    EXPECT_THAT(topology.groups, IsEmpty());
    EXPECT_THAT(topology.summary_lines(host.root()), ElementsAre("=== Nimbra System Topology ===", ""));
    // Clears the device tree so that the next row can add the same address again.
    std::filesystem::remove_all(host.root() / "bus");
    std::filesystem::remove_all(host.root() / "devices");
  }
}

TEST(SystemTopology, NicWithoutNodeOrDeviceLinkIsLeftOut) {
  FakeSysfs host;
  host.add_pci_device({"0000:19:00.0", {}, "1", {}, {}});
  host.add_rdma_nic("rxe0", "0000:19:00.0");
  std::filesystem::create_directories(host.root() / "class/infiniband/rxe1");  // no device link
  EXPECT_EQ(detect_rdma_nics(host.root()), (std::vector<RdmaNicInfo>{{"rxe0", "0000:19:00.0", 1}}));
  // With no NIC added, the result is an empty list and not an exception.
  FakeSysfs bare;
  EXPECT_THAT(detect_rdma_nics(bare.root()), IsEmpty());
}

}  // namespace
}  // namespace nimbra::transfer
