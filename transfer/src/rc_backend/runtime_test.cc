/*
 * Checks GID selection on hand-written tables, RcRuntime::open against the fake verbs world, and
 * the stubs a VerbsApi falls back to when its library cannot be loaded. The RuntimeOpen tests
 * describe devices in the world, call open() through the fixture and compare the result with what
 * was described. The fixture resets the world before each of these tests and checks afterwards
 * that no verbs object is left open.
 */
#include "transfer/src/rc_backend/runtime.h"

#include <gtest/gtest.h>

#include "transfer/src/rc_backend/fake_verbs_for_test.h"

namespace nimbra::transfer {
namespace {

using fake::FakeDevice;
using fake::FakeGid;
using fake::FakePort;

constexpr std::uint32_t kIb = IBV_GID_TYPE_IB;
constexpr std::uint32_t kV1 = IBV_GID_TYPE_ROCE_V1;
constexpr std::uint32_t kV2 = IBV_GID_TYPE_ROCE_V2;

// Leaving both leading bytes at 0 gives an all-zero GID, which stands for an empty slot. Otherwise
// the last byte is set as well, as in a real address.
GidEntry entry(std::uint32_t index, std::uint32_t type, std::uint8_t first, std::uint8_t second = 0) {
  GidEntry e;
  e.index = index;
  e.port = 1;
  e.type = type;
  if (first != 0 || second != 0) {
    e.gid[0] = first;
    e.gid[1] = second;
    e.gid[15] = 1;
  }
  return e;
}

GidEntry ipv4_mapped(std::uint32_t index, std::uint32_t type) {
  GidEntry e;
  e.index = index;
  e.port = 1;
  e.type = type;
  // This is ::ffff:10.0.0.1. Its first ten bytes are 0, yet it is neither a zero GID nor
  // link-local, so it counts as routable.
  e.gid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  return e;
}

TEST(GidChoice, PreferenceTable) {
  struct Row {
    const char* name;
    std::vector<GidEntry> entries;
    std::optional<std::size_t> want;
  };
  // want is a position in entries. The rows cover both edges of the link-local range: 0xBF as
  // second byte is still inside, 0xC0 is not. In the row with IB after a routable v1, position 1
  // wins because the IB pass runs before the last one.
  const Row rows[] = {
      {"link-local v2, link-local v1, IPv4-mapped v2",
       {entry(0, kV2, 0xFE, 0x80), entry(1, kV1, 0xFE, 0x80), ipv4_mapped(2, kV2)}, 2},
      {"only link-local v1 and v2", {entry(0, kV1, 0xFE, 0x80), entry(1, kV2, 0xFE, 0xBF)}, std::nullopt},
      {"InfiniBand", {entry(0, kIb, 0xFE, 0x80), entry(1, kIb, 0xFE, 0x80)}, 0},
      {"IB before a routable v1", {ipv4_mapped(0, kV1), entry(1, kIb, 0xFE, 0x80)}, 1},
      {"routable v1 when nothing better", {entry(0, kV2, 0xFE, 0x80), ipv4_mapped(1, kV1)}, 1},
      {"zero GIDs never count", {entry(0, kV2, 0), entry(1, kIb, 0), ipv4_mapped(2, kV1)}, 2},
      {"fec0:: is not link-local", {entry(0, kV2, 0xFE, 0xC0)}, 0},
      {"empty table", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_gid(row.entries), row.want);
  }
}

class RuntimeOpen : public ::testing::Test {
 protected:
  void SetUp() override { fake::world().reset(); }
  // Runs after the test body, whose local runtime has been destroyed by then, so a nonzero count
  // means that something was not released.
  void TearDown() override { EXPECT_EQ(fake::world().live_objects, 0); }
  TransferResult<std::shared_ptr<const RcRuntime>> open(std::string_view name) {
    // The missing sysfs root keeps the host's real devices out of the test and makes the NUMA node
    // unknown.
    return RcRuntime::open(fake::fake_verbs(), name, "/nonexistent-sysfs");
  }
};

TEST_F(RuntimeOpen, PicksTheFirstActivePortAndItsGid) {
  FakeDevice dual{"dual", {FakePort{}, FakePort{}}};
  dual.ports[0].active = false;
  // The down port carries the kind of GID choose_gid likes best, so the test would notice if its
  // entries were mixed into the choice for port 2.
  dual.ports[0].gids = {FakeGid{0x00, 0x00, kV2}};
  // Index 0 is link-local and index 1 is v1, which leaves index 2 as the first routable v2 entry.
  dual.ports[1].gids = {FakeGid{0xFE, 0x80, kV2}, FakeGid{0x00, 0x00, kV1}, FakeGid{0x00, 0x00, kV2}};
  dual.ports[1].mtu = IBV_MTU_4096;
  // The wanted device comes second, so taking the first one in the list would fail.
  fake::world().devices = {fake::roce_device("other"), dual};
  auto rt = open("dual");
  ASSERT_TRUE(rt.has_value()) << rt.error().display_text();
  EXPECT_EQ((*rt)->port, 2);
  EXPECT_EQ((*rt)->gid_index, 2);
  // The expected GID ends in 02 03, for port 2 and index 2 plus one.
  EXPECT_EQ((*rt)->gid, fake::fake_gid_bytes(dual.ports[1].gids[2], 2, 2));
  EXPECT_EQ((*rt)->lid, 0);
  EXPECT_EQ((*rt)->link_layer, IBV_LINK_LAYER_ETHERNET);
  EXPECT_EQ(mtu_name((*rt)->active_mtu), "Mtu4096");
  EXPECT_EQ((*rt)->numa, -1);  // no sysfs link: UNKNOWN
}

TEST_F(RuntimeOpen, GidTableFallbacks) {
  struct Row {
    const char* name;
    bool table_unsupported;
    std::vector<FakeGid> gids;
    std::uint8_t want_index;
  };
  // In the second row slot 1 is empty and answers ENODATA; the expected index 2 shows that
  // skipping it does not renumber the rest. In the last row choose_gid finds nothing and the GID
  // comes from query_gid at index 0.
  const Row rows[] = {
      {"whole table", false, {FakeGid{0xFE, 0x80, kV2}, FakeGid{0xFE, 0x80, kV1}, FakeGid{0x00, 0x00, kV2}}, 2},
      {"entry by entry", true, {FakeGid{0xFE, 0x80, kV2}, FakeGid{0, 0, kV2, true}, FakeGid{0x00, 0x00, kV2}}, 2},
      {"only link-local: index 0", false, {FakeGid{0xFE, 0x80, kV1}, FakeGid{0xFE, 0x80, kV2}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one world. The runtime of the previous row was released at the end of its
    // iteration, so live_objects restarts cleanly.
    fake::world().reset();
    FakeDevice d{"nic", {FakePort{}}};
    d.ports[0].gids = row.gids;
    fake::world().devices = {d};
    fake::world().gid_table_unsupported = row.table_unsupported;
    auto rt = open("nic");
    ASSERT_TRUE(rt.has_value()) << rt.error().display_text();
    EXPECT_EQ((*rt)->gid_index, row.want_index);
    EXPECT_EQ((*rt)->gid, fake::fake_gid_bytes(row.gids[row.want_index], 1, row.want_index));
  }
}

TEST_F(RuntimeOpen, InfiniBandKeepsItsLid) {
  FakeDevice ib{"ib0", {FakePort{}}};
  ib.ports[0].link_layer = IBV_LINK_LAYER_INFINIBAND;
  ib.ports[0].lid = 7;
  // Link-local, yet chosen, because the IB pass does not look at the prefix.
  ib.ports[0].gids = {FakeGid{0xFE, 0x80, kIb}};
  fake::world().devices = {ib};
  auto rt = open("ib0");
  ASSERT_TRUE(rt.has_value()) << rt.error().display_text();
  EXPECT_EQ((*rt)->lid, 7);
  EXPECT_EQ((*rt)->gid_index, 0);
  EXPECT_EQ(link_layer_name((*rt)->link_layer), "InfiniBand");
}

TEST_F(RuntimeOpen, Failures) {
  struct Row {
    const char* name;
    std::string open_name;
    // Changes the default RoCE device before it is placed in the world; null leaves it as it is.
    std::function<void(FakeDevice&)> setup;
    std::string fault;  // verb failing on its first call with ENOMEM
    std::string want;
  };
  // The rows with a fault stop open() at different depths, from the device list to the GID table,
  // so the release check below covers each stage of ownership. A GID table failure with ENOMEM
  // must surface as an error, since only EOPNOTSUPP leads to the entry-by-entry path. Without any
  // ports the scan finds nothing and reports the same error as an inactive port.
  const Row rows[] = {
      {"unknown name", "nic9", nullptr, "", "rdma device not found: nic9"},
      {"leading blank is kept", " nic", nullptr, "", "rdma device not found:  nic"},
      {"no active port", "nic", [](FakeDevice& d) { d.ports[0].active = false; }, "",
       "backend error: no active port found on selected NIC"},
      {"no ports at all", "nic", [](FakeDevice& d) { d.ports.clear(); }, "",
       "backend error: no active port found on selected NIC"},
      {"unspecified link layer", "nic", [](FakeDevice& d) { d.ports[0].link_layer = IBV_LINK_LAYER_UNSPECIFIED; }, "",
       "backend error: unsupported link layer on nic=nic, port=1: Unspecified"},
      {"InfiniBand with LID 0", "nic",
       [](FakeDevice& d) {
         d.ports[0].link_layer = IBV_LINK_LAYER_INFINIBAND;
         d.ports[0].lid = 0;
       },
       "", "backend error: invalid zero LID for InfiniBand nic=nic, port=1"},
      {"device list fails", "nic", nullptr, "ibv_get_device_list",
       "backend error: ibv_get_device_list failed: Cannot allocate memory (os error 12)"},
      {"open fails", "nic", nullptr, "ibv_open_device",
       "backend error: ibv_open_device failed: Cannot allocate memory (os error 12)"},
      {"PD fails", "nic", nullptr, "ibv_alloc_pd",
       "backend error: ibv_alloc_pd failed: Cannot allocate memory (os error 12)"},
      {"device query fails", "nic", nullptr, "ibv_query_device",
       "backend error: ibv_query_device failed: Cannot allocate memory (os error 12)"},
      {"GID table fails", "nic", nullptr, "ibv_query_gid_table",
       "backend error: ibv_query_gid_table failed: Cannot allocate memory (os error 12)"},
      {"port query fails", "nic", nullptr, "ibv_query_port",
       "backend error: ibv_query_port failed: Cannot allocate memory (os error 12)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::world().reset();
    FakeDevice d = fake::roce_device("nic");
    if (row.setup) row.setup(d);
    // The world stores a copy, so setup has to run before this line.
    fake::world().devices = {d};
    // The 1 means the first call. For ibv_query_port that call is made while the GID table is
    // being sized, before the port scan.
    if (!row.fault.empty()) fake::world().faults[row.fault] = {1, ENOMEM};
    auto rt = open(row.open_name);
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().display_text(), row.want);
    EXPECT_EQ(fake::world().live_objects, 0) << "everything opened is released";
  }
}

TEST(VerbsLoader, MissingLibraryGivesStubsThatFailWithEopnotsupp) {
  std::string why;
  const VerbsApi api = VerbsApi::load("libnimbra-no-such-verbs.so.1", &why);
  EXPECT_FALSE(why.empty());
  // Starts at -1 so that the check for 0 below proves that the stub wrote the count.
  int n = -1;
  errno = 0;
  EXPECT_EQ(api.get_device_list(&n), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(api.reg_mr(nullptr, nullptr, 1, 0), nullptr);
  // The stubs follow the convention of the verb they replace: null plus errno for pointers, a
  // positive errno here, and a negated one for the GID table query.
  EXPECT_EQ(api.modify_qp(nullptr, nullptr, 0), EOPNOTSUPP);
  EXPECT_EQ(api.query_gid_table_sized(nullptr, nullptr, 0, 0, 0), -EOPNOTSUPP);
  // open() clears errno before listing devices, so the error text shows that the stub sets it
  // again. The device name plays no part, as the listing fails first.
  auto rt = RcRuntime::open(api, "mlx5_0");
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().display_text(),
            "backend error: ibv_get_device_list failed: Operation not supported (os error 95)");
}

TEST(VerbsLoader, CreateQpExWithoutExtendedContextIsEopnotsupp) {
  ibv_context plain{};
  // libibverbs marks an extended context through abi_compat. Without the mark there is no extended
  // part around the plain context to take the function from, so the call has to fail before
  // looking for it.
  plain.abi_compat = nullptr;
  ibv_qp_init_attr_ex attr{};
  errno = 0;
  EXPECT_EQ(dispatch_create_qp_ex(&plain, &attr), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace
}  // namespace nimbra::transfer
