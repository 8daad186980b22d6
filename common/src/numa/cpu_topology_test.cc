/*
 * Pins down the CPU list text in both directions, the sysfs reader and the page-to-node query. The
 * two list functions run against tables of literal texts and ids. The reader mostly works on a
 * tree laid out through FakeHost, whose root stands in for "/sys", so layouts and faults can be
 * made at will. One test reads the machine's own sysfs instead, and the page query gets addresses
 * that the test has mapped itself, so these two depend on the host they run on.
 */
#include "common/src/numa/cpu_topology.h"

#include <sys/mman.h>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/src/numa/fake_host_for_test.h"
#include "common/src/numa/page_numa.h"

namespace nimbra::common::numa {
namespace {

using Cpus = std::vector<std::uint64_t>;
using testing::FakeHost;

TEST(CpuList, ParseCases) {
  struct Case {
    std::string_view text;
    TextResult<Cpus> want;
  };
  // The largest 64-bit id is accepted alone, as the limit concerns the width of a range and not
  // its ids. In "Invalid CPU ID:  1" the second blank belongs to the refused piece. "-3" counts as
  // a range whose first id is empty, which is why its error names no id.
  const Case cases[] = {
      {"0-3,8-11", Cpus{0, 1, 2, 3, 8, 9, 10, 11}},
      {"3,1,1", Cpus{1, 3}},
      {"5-3", Cpus{}},
      {"7,5-3", Cpus{7}},
      {"  0-1\n", Cpus{0, 1}},
      {"\n", Cpus{}},
      {"", Cpus{}},
      {"+4", Cpus{4}},
      {"18446744073709551615", Cpus{18446744073709551615ull}},
      {"0-3-5", std::unexpected("Invalid CPU range format: 0-3-5")},
      {"0, 1", std::unexpected("Invalid CPU ID:  1")},
      {"0,,1", std::unexpected("Invalid CPU ID: ")},
      {"0,", std::unexpected("Invalid CPU ID: ")},
      {"-3", std::unexpected("Invalid CPU ID: ")},
      {"1-x", std::unexpected("Invalid CPU ID: x")},
      {"a", std::unexpected("Invalid CPU ID: a")},
      {"0-18446744073709551615", std::unexpected("CPU range too large: 0-18446744073709551615")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole results checks the ids on success and the exact error text on failure.
    EXPECT_EQ(parse_cpu_list(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(CpuList, FormatCases) {
  struct Case {
    Cpus cpus;
    std::string_view want;
  };
  // Input order is kept and nothing is merged: a repeated 1 is not one above the run's last, so it
  // starts a new run. The last row puts 0 after the largest id, where a wrapping `last + 1` would
  // wrongly join the two.
  const Case cases[] = {
      {{0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
      {{5}, "5"},
      {{}, ""},
      {{1, 1}, "1,1"},
      {{3, 1}, "3,1"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
        48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71},
       "0-23,48-71"},
      {{18446744073709551614ull, 18446744073709551615ull, 0}, "18446744073709551614-18446744073709551615,0"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace shows the row's index, taken from its address. This
    // needs `c` to be a reference; a copy would lie outside the table.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(format_cpu_list(c.cpus), c.want);
  }
}

TEST(ReadCpuTopology, TwoNodeHost) {
  FakeHost host;
  host.add_node("node0", "0-3\n");
  host.add_node("node1", "4-7,12\n");
  host.add_node("node2", "\n");          // memory-only
  host.add_node("node3", std::nullopt);  // no cpulist: skipped
  host.add_node("possible", "0-1\n");    // not a node directory
  // Shorter than the prefix "node", so it is passed over and not reported as a bad name.
  host.add_node("nod", std::nullopt);
  const auto topology = read_cpu_topology_from_sysfs(host.root());
  ASSERT_TRUE(topology) << topology.error();
  // Comparing the whole map also proves that the skipped entries left nothing behind, while node 2
  // stays with an empty list.
  EXPECT_EQ(*topology, (CpuTopologyMap{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7, 12}}, {2, {}}}));
}

TEST(ReadCpuTopology, Failures) {
  struct Case {
    std::string name;
    std::function<void(const FakeHost&)> lay_out;
    std::string want;  // the whole error, or its start when it ends in "*"
  };
  // The overflow row is one above the largest 32-bit number, 4294967295. The row with a directory
  // named "node" also holds a good node0, so one bad name fails the read whatever else is there. A
  // "*" stands where the error goes on with a path that differs from run to run.
  const Case cases[] = {
      {"no node root", [](const FakeHost&) {},
       "NUMA not supported: /sys/devices/system/node not found"},
      {"no node directory", [](const FakeHost& h) { h.add_node("online", "0\n"); },
       "No NUMA nodes found"},
      {"only nodes without cpulist", [](const FakeHost& h) { h.add_node("node0", std::nullopt); },
       "No NUMA nodes found"},
      {"directory named node",
       [](const FakeHost& h) {
         h.add_node("node0", "0\n");
         h.add_node("node", "1\n");
       },
       "Invalid node directory name: node"},
      {"bad node number", [](const FakeHost& h) { h.add_node("nodeX", "0\n"); },
       "Invalid node directory name: nodeX"},
      {"node number overflow", [](const FakeHost& h) { h.add_node("node4294967296", "0\n"); },
       "Invalid node directory name: node4294967296"},
      {"bad cpulist", [](const FakeHost& h) { h.add_node("node0", "0-3-5\n"); },
       "Invalid CPU range format: 0-3-5"},
      {"cpulist is a directory",
       [](const FakeHost& h) { std::filesystem::create_directories(h.node_dir() / "node0/cpulist"); },
       "Failed to read *"},
      {"cpulist not UTF-8", [](const FakeHost& h) { h.add_node("node0", "0\xFF"); },
       "Failed to read *"},
      {"node root is a file",
       [](const FakeHost& h) {
         std::filesystem::create_directories(h.root() / "devices/system");
         // A plain file passes the reader's stat check, so the failure comes from opendir:
         // ENOTDIR, which is 20 on Linux.
         std::ofstream(h.node_dir()) << "x";
       },
       "Failed to read node directory: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row keeps one layout from leaking into the next.
    FakeHost host;
    c.lay_out(host);
    const auto topology = read_cpu_topology_from_sysfs(host.root());
    ASSERT_FALSE(topology) << c.name;
    // The star itself is cut off before the prefix is compared.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(topology.error().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << topology.error();
    } else {
      EXPECT_EQ(topology.error(), c.want) << c.name;
    }
  }
  // The table checks only the start of this error; with the host at hand the path is known, so the
  // full text with its reason can be compared.
  FakeHost host;
  host.add_node("node0", "0\xFF");
  EXPECT_EQ(read_cpu_topology_from_sysfs(host.root()).error(),
            "Failed to read " + (host.node_dir() / "node0/cpulist").string() +
                ": stream did not contain valid UTF-8");
}

TEST(ReadCpuTopology, RealHostHasNodeZero) {
  // Uses the default root "/sys", so it passes only where the kernel publishes a NUMA node 0, as
  // single-node machines with NUMA support do.
  const auto topology = read_cpu_topology_from_sysfs();
  ASSERT_TRUE(topology) << topology.error();
  EXPECT_TRUE(topology->contains(0));
}

TEST(QueryPagesNuma, SamePageSameNodeAndUnmappedUnknown) {
  EXPECT_TRUE(query_pages_numa({}).empty());
  const long page = ::sysconf(_SC_PAGESIZE);
  // Anonymous memory gets a physical page on first touch, and until then it lies on no node.
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bytes = static_cast<char*>(mem);
  // Writing, rather than reading, gives the mapping a page of its own.
  bytes[0] = 1;  // only the first page is touched
  const auto base = reinterpret_cast<std::uint64_t>(mem);
  // With 4096-byte pages the offsets are 8, 100 and 4097: two in the first page, one in the
  // second. None is page-aligned, so the query has to cope with addresses inside a page.
  const std::vector<std::uint64_t> addresses = {base + 8, base + 100, base + page + 1};
  const auto nodes = query_pages_numa(addresses);
  ASSERT_EQ(nodes.size(), 3u);
  // Which node the kernel picks depends on the host, so the test asks only for a valid number and
  // for agreement within the page.
  EXPECT_GE(nodes[0], 0);
  EXPECT_EQ(nodes[0], nodes[1]);
  EXPECT_EQ(nodes[2], -1);  // never touched: not present
  ::munmap(mem, 2 * page);
}

}  // namespace
}  // namespace nimbra::common::numa
