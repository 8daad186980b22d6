/*
 * Runs the query, parse and detection code against shell scripts in place of nvidia-smi and
 * temporary sysfs trees, so no GPU is needed. Error texts are compared whole, because detect()
 * logs the count query's error as it stands. The topology tests go through detect() from end to
 * end and read the result with the lookup and summary methods.
 */
#include "common/src/numa/numa_topology.h"

#include <gtest/gtest.h>

#include "common/src/numa/fake_host_for_test.h"

namespace nimbra::common::numa {
namespace {

using logging::Level;
using testing::FakeHost;
using namespace std::chrono_literals;

// The script lives in the host's directory and is deleted with it, so `host` must outlive every
// use of the returned value.
NvidiaSmi fake_smi(const FakeHost& host, const std::string& body) {
  return NvidiaSmi{host.add_script("nvidia-smi", body).string(), 10s};
}

TEST(GpuCount, QueryCases) {
  struct Case {
    std::string script;
    TextResult<std::uint32_t> want;
  };
  // The raw strings leave the backslashes to the shell's printf, which turns \n, \r and \377 into
  // bytes. The kill -9 case ends by a signal with nothing on standard error, hence the message
  // with nothing after its colon.
  const Case cases[] = {
      {R"(printf '2\n')", 2u},
      {R"(printf '+2')", 2u},
      {R"(printf ' 3 \r\nignored\n')", 3u},
      {R"(printf '')", std::unexpected("Failed to parse GPU count '': cannot parse integer from empty string")},
      {R"(printf 'No devices were found\n')",
       std::unexpected("Failed to parse GPU count 'No devices were found': invalid digit found in string")},
      {R"(printf '4294967296\n')",
       std::unexpected("Failed to parse GPU count '4294967296': number too large to fit in target type")},
      {R"(printf '\377\n')",
       std::unexpected("Failed to parse GPU count '\uFFFD': invalid digit found in string")},
      {R"(printf 'driver not loaded' >&2; exit 9)", std::unexpected("nvidia-smi failed: driver not loaded")},
      {R"(kill -9 $$)", std::unexpected("nvidia-smi failed: ")},
      // Exact arguments: anything else fails.
      {R"([ "$#" = 2 ] && [ "$1" = --query-gpu=count ] && [ "$2" = --format=csv,noheader ] && echo 1)", 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeHost host;
    EXPECT_EQ(query_gpu_count(fake_smi(host, c.script)), c.want) << c.script;
  }
}

TEST(GpuCount, MissingOrHangingProgram) {
  EXPECT_EQ(query_gpu_count({"nimbra-test-no-such-program", 10s}),
            std::unexpected("nvidia-smi not found or failed to execute: "
                            "No such file or directory (os error 2)"));
  FakeHost host;
  // The count printed before the limit must not be used. The background sleep holds standard
  // output open, so if only the shell were killed, a reader waiting for end of output would wait
  // the full 30 seconds.
  NvidiaSmi hanging = fake_smi(host, "echo 1; sleep 30 & sleep 30");
  hanging.timeout = 200ms;
  EXPECT_EQ(query_gpu_count(hanging),
            std::unexpected("nvidia-smi not found or failed to execute: "
                            "did not exit within 200 ms and was killed"));
}

TEST(NearbyNuma, ParseCases) {
  struct Case {
    std::string_view out;
    NumaNode want;
  };
  // The number is taken from the first line alone: in "\n1:2\n" that line is empty, so the 2 below
  // it must not be found. "-1" has a colon and a field but does not parse as an unsigned number.
  const Case cases[] = {
      {"NUMA ID of nearby CPU: 1\n", NumaNode(1)},
      {"label:  3  \r\nx: 9\n", NumaNode(3)},
      {"a:2:3\n", NumaNode(2)},
      {"a: \n", NumaNode::UNKNOWN},
      {"no colon here\n", NumaNode::UNKNOWN},
      {"", NumaNode::UNKNOWN},
      {"\n1:2\n", NumaNode::UNKNOWN},
      {"a: -1\n", NumaNode::UNKNOWN},
      {"a: 1\xFF\n", NumaNode::UNKNOWN},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_nearby_numa_output(c.out), c.want) << c.out;
  }
}

// A two-node host with three GPUs; the third GPU's node cannot be asked.
constexpr std::string_view kThreeGpuSmi = R"(
case "$*" in
  "--query-gpu=count --format=csv,noheader") echo 3 ;;
  "topo --get-numa-id-of-nearby-cpu -i 0") echo "NUMA ID of nearby CPU: 0" ;;
  "topo --get-numa-id-of-nearby-cpu -i 1") echo "NUMA ID of nearby CPU: 1" ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac)";

TEST(NumaTopology, DetectsTwoNodeHostWithGpus) {
  FakeHost host;
  // node1 is created before node0 to show that the order of the result does not follow the order
  // of creation.
  host.add_node("node1", "4-7\n");
  host.add_node("node0", "0-3\n");
  const NumaTopology topology = NumaTopology::detect(host.root(), fake_smi(host, std::string(kThreeGpuSmi)));
  EXPECT_EQ(topology.numa_nodes, (std::vector<std::uint32_t>{0, 1}));
  // The query for GPU 2 falls into the script's last branch and exits with 1; detection goes on
  // and keeps the GPU with an UNKNOWN node.
  EXPECT_EQ(topology.gpu_numa, (std::map<std::int32_t, NumaNode>{
                                   {0, NumaNode(0)}, {1, NumaNode(1)}, {2, NumaNode::UNKNOWN}}));
  EXPECT_EQ(topology.numa_for_gpu(1), NumaNode(1));
  EXPECT_EQ(topology.numa_for_gpu(2), NumaNode::UNKNOWN);
  // GPU 2 has an entry holding UNKNOWN, while 3 and -1 have no entry; the lookup answers the same
  // for both.
  EXPECT_EQ(topology.numa_for_gpu(3), NumaNode::UNKNOWN);
  EXPECT_EQ(topology.numa_for_gpu(-1), NumaNode::UNKNOWN);
  EXPECT_EQ(topology.gpu_numa_nodes(), (std::vector<NumaNode>{NumaNode(0), NumaNode(1)}));
  EXPECT_EQ(topology.summary_lines(), (std::vector<std::pair<Level, std::string>>{
                                          {Level::kInfo, "=== GPU-NUMA Topology ==="},
                                          {Level::kInfo, "NUMA nodes: 2"},
                                          {Level::kInfo, "  GPU 0 -> NUMA0"},
                                          {Level::kInfo, "  GPU 1 -> NUMA1"},
                                          {Level::kInfo, "  GPU 2 -> UNKNOWN"},
                                      }));
  // Only shows that writing the lines runs through; the logged output is not compared.
  topology.log_summary();
}

TEST(NumaTopology, WithoutNvidiaSmiOrSysfs) {
  FakeHost host;  // no sysfs tree at all
  // Both sources fail at once: the program is not on PATH, and the host directory holds no node
  // tree, so numa_nodes falls back to [0] and the summary counts one node.
  const NumaTopology topology = NumaTopology::detect(host.root(), {"nimbra-test-no-such-program", 10s});
  EXPECT_EQ(topology.numa_nodes, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(topology.gpu_numa.empty());
  EXPECT_TRUE(topology.gpu_numa_nodes().empty());
  EXPECT_EQ(topology.numa_for_gpu(0), NumaNode::UNKNOWN);
  EXPECT_EQ(topology.summary_lines(),
            (std::vector<std::pair<Level, std::string>>{
                {Level::kInfo, "=== GPU-NUMA Topology ==="},
                {Level::kInfo, "NUMA nodes: 1"},
                {Level::kWarn, "No GPU NUMA affinity detected (nvidia-smi unavailable?)"},
            }));
}

TEST(NumaTopology, GarbageGpuCountStartsNoQueries) {
  FakeHost host;
  host.add_node("node0", "0\n");
  // The script creates this file when it is asked for a GPU's node. 4000000000 fits in 32 bits and
  // so passes the parser; a missing file shows that the kMaxGpuCount check stopped detection
  // before the first per-GPU query.
  const auto marker = host.root() / "asked";
  const NumaTopology topology = NumaTopology::detect(
      host.root(), fake_smi(host, "case \"$1\" in topo) touch '" + marker.string() +
                                      "'; echo 'x: 0' ;; *) echo 4000000000 ;; esac"));
  EXPECT_TRUE(topology.gpu_numa.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace nimbra::common::numa
