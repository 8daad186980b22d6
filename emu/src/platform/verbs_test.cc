// The emulated RDMA NICs through the verbs header, as the transfer engine
// uses them: devices, ports and GID tables; the QP state machine with its
// attribute masks; one-sided READ and WRITE between two processes; the
// completion statuses of remote and local errors; the send depth; a peer that
// goes away; injected faults; live-object counters; and the settings that
// give a process other NICs.
#include <infiniband/verbs.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emu/src/control/rdma_control.h"
#include "emu/src/platform/verbs_for_test.h"

namespace nimbra::emu::testing {
namespace {

using ::testing::HasSubstr;

// Shared by the child that fills the region and the parent that reads it, since both are this
// executable. As 1048576 bytes it makes 256 pieces of 4096 in the READ test, which posts them in
// groups of 4.
constexpr std::size_t kResponderBytes = 1 << 20;
// The READ test also spells this seed out in its "check 0 4096 5" line, so the two have to change
// together.
constexpr std::uint32_t kResponderSeed = 5;

// Two digits per byte in memory order, 32 in all, so byte i starts at character 2 * i. Tests cut
// prefixes on that basis: 24 characters are the first 12 bytes.
std::string gid_hex(const ibv_gid& gid) {
  std::string out;
  for (std::uint8_t b : gid.raw) out += fmt::format("{:02x}", b);
  return out;
}

// ---- child scenarios ----

// The passive side: a QP with a 1 MiB read-write region (pattern 5) and a
// 4 KiB read-only one; answers "check OFFSET LEN SEED", ends at "exit" and
// vanishes without releasing anything at "crash".
NIMBRA_VERBS_SCENARIO(responder) {
  // The order of the lines is a protocol: endpoint, then the read-only region, then wait for the
  // parent's endpoint, then "ready". A parent has to read both lines before it can see "ready".
  // Each failing stage has its own exit status, so the parent's wait() tells which one it was.
  Nic nic;
  if (!nic.open(0) || !nic.make_qp()) return 1;
  ibv_mr* rw = nic.add_buffer(kResponderBytes, kResponderSeed);
  // The access argument replaces the default 7, so the region lacks local as well as remote write.
  // The processor fills it with pattern 6 before registration, so the bytes are there to be read.
  ibv_mr* ro = nic.add_buffer(4096, 6, IBV_ACCESS_REMOTE_READ);
  if (rw == nullptr || ro == nullptr) return 2;
  tell_parent(nic.endpoint(rw).to_line());
  // Address, rkey and process ID. The READ test uses the first two; the gone-peer test skips them
  // and builds the name of this process's record from the third.
  tell_parent(fmt::format("{} {} {}", reinterpret_cast<std::uintptr_t>(ro->addr), ro->rkey, ::getpid()));
  if (!nic.connect(Endpoint::from_line(parent_line()))) return 3;
  // Sent only once this QP is in RTS. A request posted while the responder is still in INIT ends
  // in IBV_WC_RETRY_EXC_ERR, so the parent waits for this line before it posts.
  tell_parent("ready");
  while (true) {
    const std::string line = parent_line();
    // parent_line() also returns an empty string at end of input, so a parent that closes the pipe
    // early ends the loop, and its Child destructor can finish waiting.
    if (line.empty() || line == "exit") break;
    // _Exit runs no destructors, so nic is not closed. Status 0 lets the parent tell this intended
    // end from a failed stage.
    if (line == "crash") std::_Exit(0);  // no clean-up: the record stays behind
    std::istringstream in(line);
    std::string word;
    std::uint64_t off = 0;
    std::uint64_t len = 0;
    std::uint32_t seed = 0;
    in >> word >> off >> len >> seed;
    const auto* bytes = static_cast<const std::uint8_t*>(rw->addr);
    // A range that leaves the region makes `same` false before the loop, which then reads nothing
    // and answers "bad". "check 4096 65536 11" ends at 69632, well inside 1048576.
    bool same = off + len <= kResponderBytes;
    // The pattern index starts at 0 at `off`, not at the start of the region, because the writer's
    // source buffer starts there. Checking untouched bytes therefore works with seed 5 at offset 0
    // only: at 4096 the region holds pattern(4096, 5) = 51, while pattern(0, 5) is 35.
    for (std::uint64_t i = 0; same && i < len; ++i) same = bytes[off + i] == pattern(i, seed);
    tell_parent(same ? "ok" : "bad");
  }
  // close() is true only when each release succeeded, so status 0 also tells the parent that
  // nothing was still in use. It clears the handles, and the destructor's second close() then
  // finds nothing to do.
  return nic.close() ? 0 : 4;
}

// Prints what the process sees: devices, ports, GID tables, a QP number.
NIMBRA_VERBS_SCENARIO(describe) {
  int n = 0;
  ibv_device** list = ibv_get_device_list(&n);
  // A refused device setting is a result to report, not a failure of the scenario: the errno goes
  // out as a line and the exit status stays 0, which is what the malformed-setting case expects.
  if (list == nullptr) {
    tell_parent(fmt::format("error {}", errno));
    return 0;
  }
  tell_parent(fmt::format("devices {}", n));
  for (int d = 0; d < n; ++d) {
    ibv_context* ctx = ibv_open_device(list[d]);
    if (ctx == nullptr) return 1;
    ibv_device_attr attr{};
    if (ibv_query_device(ctx, &attr) != 0) return 2;
    tell_parent(fmt::format("device {} ports {}", ibv_get_device_name(list[d]),
                            attr.phys_port_cnt));
    // Verbs numbers ports from 1, so the loop includes phys_port_cnt itself.
    for (int p = 1; p <= attr.phys_port_cnt; ++p) {
      ibv_port_attr port{};
      if (ibv_query_port(ctx, static_cast<std::uint8_t>(p), &port) != 0) return 3;
      // Number, state, link layer, LID and path MTU, all as the numbers of the verbs enums. "port
      // 1 4 1 77 5" is port 1, active, InfiniBand, LID 77, and MTU enumerator 5, which means 4096
      // bytes.
      tell_parent(fmt::format("port {} {} {} {} {}", p, static_cast<int>(port.state),
                              port.link_layer, port.lid, static_cast<int>(port.active_mtu)));
    }
    ibv_gid_entry entries[64];
    // A failure comes back as a negative count, and the signed loop below then prints no GID lines
    // at all. The room for 64 entries matters because a table that does not fit is refused, not
    // cut short.
    const ssize_t count = ibv_query_gid_table(ctx, entries, 64, 0);
    for (ssize_t i = 0; i < count; ++i) {
      // Port, index, type, then the GID in hex. "gid 1 3 2 " is therefore port 1, index 3, RoCE
      // v2.
      tell_parent(fmt::format("gid {} {} {} {}", entries[i].port_num, entries[i].gid_index,
                              entries[i].gid_type, gid_hex(entries[i].gid)));
    }
    // The QP number is an extra: if the NIC cannot be set up, the line is left out and the
    // scenario still succeeds. Nic::open asks for GID index 3 on Ethernet, which a setting with a
    // shorter table may not offer.
    if (d == 0) {
      Nic nic;
      if (nic.open(0) && nic.make_qp()) tell_parent(fmt::format("qpn {}", nic.qp()->qp_num));
    }
    ibv_close_device(ctx);
  }
  ibv_free_device_list(list);
  return 0;
}

// Two QPs of one process on device 0 read each other's memory.
NIMBRA_VERBS_SCENARIO(loopback) {
  // Both use device 0, so the scenario also runs where the setting gives a single NIC. Only a
  // posts; b just answers. The differing PSNs, 100 and 200, would show up a mix-up between the two
  // directions.
  Nic a;
  Nic b;
  if (!a.open(0) || !b.open(0) || !a.make_qp(16, false, 100) || !b.make_qp(16, false, 200)) return 1;
  ibv_mr* dst = a.add_buffer(8192, 1);
  ibv_mr* src = b.add_buffer(8192, 2);
  // Both directions are connected before the post, because a responder that is not ready or not
  // connected back gives no answer.
  if (!a.connect(b.endpoint()) || !b.connect(a.endpoint())) return 2;
  if (a.post(IBV_WR_RDMA_READ, dst, 0, reinterpret_cast<std::uintptr_t>(src->addr), src->rkey,
             8192) != 0) {
    return 3;
  }
  auto wc = a.poll(1);
  if (wc.size() != 1 || wc[0].status != IBV_WC_SUCCESS) return 4;
  const auto* bytes = static_cast<const std::uint8_t*>(dst->addr);
  // dst was filled with pattern 1, which differs from pattern 2 by 7 at each index, so a byte that
  // was not moved cannot pass.
  for (std::size_t i = 0; i < 8192; ++i) {
    if (bytes[i] != pattern(i, 2)) return 5;
  }
  tell_parent("ok");
  return 0;
}

// Objects at namespace scope in one source file are initialized in order of definition, so the
// registrations above are already in the table here. A scenario defined below this line would not
// be found, and its child would exit with 99. In a child this constructor does not return, so main
// and the tests do not run; without the variable it returns at once.
ScenarioMain scenario_main;

// ---- in-process pairs ----

// Two connected QPs of this process (on NIC 0 and NIC 1), each with a
// read-write region; B also has a read-only and a local-only region.
struct Pair {
  // Each Nic owns its regions and releases them in its destructor, so the MR pointers below are
  // borrowed and end with the Pair.
  Nic a;
  Nic b;
  ibv_mr* a_rw = nullptr;
  ibv_mr* b_rw = nullptr;
  ibv_mr* b_ro = nullptr;
  ibv_mr* b_local = nullptr;
  // Lies on a's own side but lacks local write. As the destination of a READ it provokes a local
  // protection error rather than a remote one.
  ibv_mr* a_remote_read_only = nullptr;

  // Both QPs in INIT with their regions; connected to each other unless `connect` is false.
  bool make(std::uint32_t depth = 128, bool connect = true) {
    // The PSNs 7 and 9 travel in endpoint() and become the other side's rq_psn. Opening device 1
    // means that a Pair needs two NICs.
    if (!a.open(0) || !b.open(1) || !a.make_qp(depth, false, 7) || !b.make_qp(depth, false, 9)) {
      return false;
    }
    // Each region has its own seed, so its bytes tell where they came from.
    a_rw = a.add_buffer(65536, 1);
    a_remote_read_only = a.add_buffer(4096, 3, IBV_ACCESS_REMOTE_READ);
    b_rw = b.add_buffer(65536, 2);
    b_ro = b.add_buffer(4096, 4, IBV_ACCESS_REMOTE_READ);
    b_local = b.add_buffer(4096, 5, IBV_ACCESS_LOCAL_WRITE);
    if (!a_rw || !b_rw || !b_ro || !b_local || !a_remote_read_only) return false;
    // With `connect` false the right side is not evaluated and both QPs stay in INIT, ready for a
    // test that connects them in its own way. endpoint() reads the QP number, so this has to
    // follow make_qp.
    return !connect || (a.connect(b.endpoint()) && b.connect(a.endpoint()));
  }
  std::uint64_t addr(const ibv_mr* mr) const { return reinterpret_cast<std::uintptr_t>(mr->addr); }
};

class VerbsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use control_
  // without testing it.
  void SetUp() override {
    auto attached = RdmaControl::attach();
    ASSERT_TRUE(attached) << "not running on the emulated RDMA NICs";
    control_.emplace(*attached);
  }
  // Runs also after an ASSERT has ended a body early, so faults or a stall set there do not spill
  // over into the next test.
  void TearDown() override {
    control_->clear_faults();
    control_->stall(false);
  }
  std::optional<RdmaControl> control_;
};

TEST_F(VerbsTest, DefaultNicsAreRoceV2WithAddressesOfTheirOwn) {
  int n = 0;
  ibv_device** list = ibv_get_device_list(&n);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(ibv_get_device_name(list[0]), "emu_rdma0");
  EXPECT_STREQ(ibv_get_device_name(list[1]), "emu_rdma1");
  // The list ends with a null pointer, as callers that ignore the count rely on.
  EXPECT_EQ(list[2], nullptr);
  std::vector<std::string> chosen;
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    ibv_context* ctx = ibv_open_device(list[d]);
    ASSERT_NE(ctx, nullptr);
    ibv_device_attr dev{};
    ASSERT_EQ(ibv_query_device(ctx, &dev), 0);
    EXPECT_EQ(dev.phys_port_cnt, 1);
    EXPECT_GE(dev.max_qp_rd_atom, 16);
    EXPECT_GE(dev.max_qp_wr, 128);
    ibv_port_attr port{};
    ASSERT_EQ(ibv_query_port(ctx, 1, &port), 0);  // through the extended context
    EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
    EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_ETHERNET);
    EXPECT_EQ(port.lid, 0);
    EXPECT_EQ(port.gid_tbl_len, 4);
    ibv_port_attr compat{};
    // The parentheses keep the header's macro of the same name from expanding, so this calls the
    // exported function with the older, shorter structure. Both routes have to agree on the fields
    // compared below.
    ASSERT_EQ((ibv_query_port)(ctx, 1, reinterpret_cast<_compat_ibv_port_attr*>(&compat)), 0);
    EXPECT_EQ(compat.state, port.state);
    EXPECT_EQ(compat.link_layer, port.link_layer);
    EXPECT_EQ(compat.gid_tbl_len, port.gid_tbl_len);
    EXPECT_EQ(ibv_query_port(ctx, 2, &port), EINVAL);

    ibv_gid_entry table[8];
    ASSERT_EQ(ibv_query_gid_table(ctx, table, 8, 0), 4);
    // RoCE v1 and v2 alternate, and index 3 is the v2 entry with the IPv4-mapped address.
    // Nic::open picks that index on Ethernet, so a change of this order would also change what the
    // other tests connect with.
    const std::uint32_t types[] = {IBV_GID_TYPE_ROCE_V1, IBV_GID_TYPE_ROCE_V2,
                                   IBV_GID_TYPE_ROCE_V1, IBV_GID_TYPE_ROCE_V2};
    for (std::uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(table[i].gid_index, i);
      EXPECT_EQ(table[i].port_num, 1u);
      EXPECT_EQ(table[i].gid_type, types[i]);
      // Callers may fall back from the table query to single queries, so both have to give the
      // same GID at each index.
      ibv_gid one{};
      ASSERT_EQ(ibv_query_gid(ctx, 1, static_cast<int>(i), &one), 0);
      EXPECT_EQ(gid_hex(one), gid_hex(table[i].gid));
    }
    EXPECT_EQ(gid_hex(table[0].gid).substr(0, 4), "fe80");
    // 24 digits are the 12 bytes of the ::ffff: prefix, which makes raw[12] the first part of the
    // IPv4 address.
    EXPECT_EQ(gid_hex(table[3].gid).substr(0, 24), "00000000000000000000ffff");
    EXPECT_EQ(table[3].gid.raw[12], 127) << "::ffff:127.x.y.z";
    // Room for 3 entries against a table of 4 is an error and not a short result. The errno is
    // negative here because positive values are counts, while ibv_query_port above returns it
    // positive.
    EXPECT_EQ(ibv_query_gid_table(ctx, table, 3, 0), -EINVAL) << "room for fewer than all";
    chosen.push_back(gid_hex(table[3].gid));
    EXPECT_EQ(ibv_close_device(ctx), 0);
  }
  ibv_free_device_list(list);
  EXPECT_NE(chosen[0], chosen[1]) << "each NIC has its own address";

  // The child runs with the same default settings, so only its being another process can make its
  // addresses differ.
  Child child("describe");
  ASSERT_TRUE(child.started());
  std::vector<std::string> lines;
  // The output is read to its end before wait(): a child blocked on a full pipe would not exit.
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    lines.push_back(line);
  }
  EXPECT_EQ(child.wait(), 0);
  // Without this the loop below would also pass on output that holds no GID at all.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("gid 1 3 2 ")));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(chosen[0]))) << "another process, another address";
  }
}

TEST_F(VerbsTest, QpStateMachineChecksTransitionsMasksAndValues) {
  Pair peer;  // only for a destination to name
  ASSERT_TRUE(peer.make());
  Nic nic;
  ASSERT_TRUE(nic.open(0));
  // Built by hand because Nic::make_qp goes straight to INIT, while the table below starts from
  // RESET.
  ibv_cq* cq = ibv_create_cq(nic.ctx(), 16, nullptr, nullptr, 0);
  ASSERT_NE(cq, nullptr);
  ibv_qp_init_attr init{};
  init.send_cq = cq;
  init.recv_cq = cq;
  init.cap.max_send_wr = 16;
  init.cap.max_send_sge = 1;
  init.qp_type = IBV_QPT_RC;
  ibv_qp* qp = ibv_create_qp(nic.pd(), &init);
  ASSERT_NE(qp, nullptr);
  EXPECT_EQ(qp->state, IBV_QPS_RESET);

  const Endpoint remote = peer.b.endpoint();
  auto to_init = [](ibv_qp_attr& a) {
    a.qp_state = IBV_QPS_INIT;
    a.port_num = 1;
    a.qp_access_flags = 7;
  };
  // The fill functions set all the fields a step needs, and the mask decides which of them count.
  // Dropping a bit from the mask thus tests a missing attribute although its field holds a good
  // value.
  auto to_rtr = [&remote](ibv_qp_attr& a) {
    a.qp_state = IBV_QPS_RTR;
    a.path_mtu = IBV_MTU_1024;
    a.dest_qp_num = remote.qpn;
    a.rq_psn = remote.psn;
    a.max_dest_rd_atomic = 16;
    a.min_rnr_timer = 12;
    a.ah_attr.is_global = 1;
    a.ah_attr.grh.dgid = remote.gid;
    a.ah_attr.grh.sgid_index = 3;
    a.ah_attr.grh.hop_limit = 64;
    a.ah_attr.port_num = 1;
  };
  auto to_rts = [](ibv_qp_attr& a) {
    a.qp_state = IBV_QPS_RTS;
    a.sq_psn = 1;
    a.timeout = 14;
    a.retry_cnt = 7;
    a.rnr_retry = 7;
    a.max_rd_atomic = 16;
  };
  // One call of ibv_modify_qp: the attributes, the mask, the expected result, and the state the QP
  // is in afterwards.
  struct Step {
    const char* name;
    std::function<void(ibv_qp_attr&)> fill;
    int mask;
    int rc;
    ibv_qp_state after;
  };
  // The rows share one QP, so their order matters: each starts in the state the row before left,
  // and a refused call keeps that state. The masks are sums of IBV_QP_* bits. 0x39 is state 0x1,
  // access flags 0x8, P_Key index 0x10 and port 0x20, so 0x31 lacks the access flags. Refused
  // variants stand before the accepted call of the same transition, so that they are tried from
  // the right state.
  const Step steps[] = {
      {"RESET to RTR skips INIT", to_rtr, 0x129181, EINVAL, IBV_QPS_RESET},
      {"INIT without access flags", to_init, 0x31, EINVAL, IBV_QPS_RESET},
      {"INIT with a Q_Key (UD only)", to_init, 0x39 | IBV_QP_QKEY, EINVAL, IBV_QPS_RESET},
      {"INIT on port 2 of a one-port NIC", [&](ibv_qp_attr& a) { to_init(a); a.port_num = 2; },
       0x39, EINVAL, IBV_QPS_RESET},
      {"INIT", to_init, 0x39, 0, IBV_QPS_INIT},
      {"RTR without a destination QPN", to_rtr, 0x129181 & ~IBV_QP_DEST_QPN, EINVAL, IBV_QPS_INIT},
      {"RTR with a path MTU above the port's",
       [&](ibv_qp_attr& a) { to_rtr(a); a.path_mtu = IBV_MTU_4096; }, 0x129181, EINVAL, IBV_QPS_INIT},
      {"RTR with 17 responder reads", [&](ibv_qp_attr& a) { to_rtr(a); a.max_dest_rd_atomic = 17; },
       0x129181, EINVAL, IBV_QPS_INIT},
      {"RTR on RoCE without a global route",
       [&](ibv_qp_attr& a) { to_rtr(a); a.ah_attr.is_global = 0; }, 0x129181, EINVAL, IBV_QPS_INIT},
      {"RTR from a source GID index beyond the table",
       [&](ibv_qp_attr& a) { to_rtr(a); a.ah_attr.grh.sgid_index = 9; }, 0x129181, EINVAL,
       IBV_QPS_INIT},
      {"RTR", to_rtr, 0x129181, 0, IBV_QPS_RTR},
      {"RTS with an address vector", to_rts, 0x12e01 | IBV_QP_AV, EINVAL, IBV_QPS_RTR},
      {"RTS with 8 retries", [&](ibv_qp_attr& a) { to_rts(a); a.retry_cnt = 8; }, 0x12e01, EINVAL,
       IBV_QPS_RTR},
      {"RTS without a send PSN", to_rts, 0x12e01 & ~IBV_QP_SQ_PSN, EINVAL, IBV_QPS_RTR},
      {"RTS", to_rts, 0x12e01, 0, IBV_QPS_RTS},
      {"RTS back to RTR", to_rtr, 0x129181, EINVAL, IBV_QPS_RTS},
      {"ERR", [](ibv_qp_attr& a) { a.qp_state = IBV_QPS_ERR; }, IBV_QP_STATE, 0, IBV_QPS_ERR},
      {"RESET", [](ibv_qp_attr& a) { a.qp_state = IBV_QPS_RESET; }, IBV_QP_STATE, 0, IBV_QPS_RESET},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ibv_qp_attr a{};
    step.fill(a);
    EXPECT_EQ(ibv_modify_qp(qp, &a, step.mask), step.rc) << control_->last_detail();
    ibv_qp_attr q{};
    ibv_qp_init_attr qi{};
    ASSERT_EQ(ibv_query_qp(qp, &q, IBV_QP_STATE, &qi), 0);
    EXPECT_EQ(q.qp_state, step.after);
    // The handle carries its own copy of the state, which has to follow both accepted and refused
    // calls.
    EXPECT_EQ(qp->state, step.after);
    // This also holds after the refused step from RTS back to RTR, so it shows that a refused call
    // leaves the attributes alone. The query names only IBV_QP_STATE, yet the other fields are
    // expected to be filled in.
    if (step.after == IBV_QPS_RTS) {
      EXPECT_EQ(q.dest_qp_num, remote.qpn);
      EXPECT_EQ(q.sq_psn, 1u);
      EXPECT_EQ(q.max_rd_atomic, 16);
      EXPECT_EQ(qi.cap.max_send_wr, 16u);
    }
    // Runs after each row that ends in INIT, the refused RTR steps included. The key belongs to a
    // region of another NIC object, which does not matter because the state alone refuses the
    // post.
    if (step.after == IBV_QPS_INIT) {
      // Nothing may be posted before RTS.
      ibv_sge sge{peer.addr(peer.a_rw), 8, peer.a_rw->lkey};
      ibv_send_wr wr{};
      wr.sg_list = &sge;
      wr.num_sge = 1;
      wr.opcode = IBV_WR_RDMA_READ;
      ibv_send_wr* bad = nullptr;
      EXPECT_EQ(ibv_post_send(qp, &wr, &bad), EINVAL);
      EXPECT_EQ(bad, &wr);
    }
  }
  // The QP goes first, since destroying a CQ that a QP still uses gives EBUSY.
  EXPECT_EQ(ibv_destroy_qp(qp), 0);
  EXPECT_EQ(ibv_destroy_cq(cq), 0);
}

TEST_F(VerbsTest, ReadAndWriteAcrossProcessesAreByteExact) {
  Child child("responder");
  ASSERT_TRUE(child.started());
  // The two lines are read in the order in which the child writes them. The read-only line is kept
  // for the end of the test.
  const Endpoint remote = Endpoint::from_line(child.read_line());
  ASSERT_NE(remote.qpn, 0u);
  const std::string ro_line = child.read_line();
  Nic nic;
  ASSERT_TRUE(nic.open(0));
  ASSERT_TRUE(nic.make_qp(128, /*ex=*/true, 77));
  ibv_mr* dst = nic.add_buffer(kResponderBytes, 9);
  ibv_mr* src = nic.add_buffer(65536, 11);
  ASSERT_TRUE(dst && src);
  ASSERT_TRUE(nic.connect(remote));
  // The child connects only after this line and then answers "ready", so both QPs are in RTS
  // before the first post.
  child.write_line(nic.endpoint().to_line());
  ASSERT_EQ(child.read_line(), "ready");

  // READ the whole region in 4 KiB pieces, posted in groups of 4 through the
  // ibv_wr_* interface with at most 128 in flight, as the transfer engine does.
  constexpr std::uint32_t kPiece = 4096;
  constexpr std::uint64_t kPieces = kResponderBytes / kPiece;
  ibv_qp_ex* qpx = ibv_qp_to_qp_ex(nic.qp());
  ASSERT_NE(qpx, nullptr);
  // posted - done is the number of requests in flight. Work request IDs start at 1, so the
  // completion that follows `done` finished ones has to carry done + 1.
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  std::uint64_t next_wr_id = 1;
  while (done < kPieces) {
    // Room is required for a whole group: with 124 in flight 124 + 4 = 128 still fits the send
    // depth, with 125 it does not and the CQ is polled first. Once all 256 pieces are posted, only
    // polling goes on.
    while (posted < kPieces && posted - done + 4 <= 128) {
      ibv_wr_start(qpx);
      for (int k = 0; k < 4 && posted < kPieces; ++k, ++posted) {
        // The ID and flags are set before ibv_wr_rdma_read because that call takes them into the
        // request it starts; the scatter entry is added to the request afterwards.
        qpx->wr_id = next_wr_id++;
        qpx->wr_flags = IBV_SEND_SIGNALED;
        ibv_wr_rdma_read(qpx, remote.rkey, remote.addr + posted * kPiece);
        ibv_wr_set_sge(qpx, dst->lkey, reinterpret_cast<std::uintptr_t>(dst->addr) + posted * kPiece,
                       kPiece);
      }
      // The calls since ibv_wr_start return nothing. An error in any request of the group shows up
      // only here.
      ASSERT_EQ(ibv_wr_complete(qpx), 0) << control_->last_detail();
    }
    ibv_wc wc[32];
    const int got = ibv_poll_cq(nic.cq(), 32, wc);
    ASSERT_GE(got, 0);
    // A poll may return fewer completions than were asked for, or none, so progress is counted per
    // completion.
    for (int i = 0; i < got; ++i) {
      ASSERT_EQ(wc[i].status, IBV_WC_SUCCESS) << "vendor " << wc[i].vendor_err;
      EXPECT_EQ(wc[i].wr_id, done + 1) << "completions in posting order";
      EXPECT_EQ(wc[i].opcode, IBV_WC_RDMA_READ);
      EXPECT_EQ(wc[i].byte_len, kPiece);
      EXPECT_EQ(wc[i].qp_num, nic.qp()->qp_num);
      ++done;
    }
  }
  const auto* bytes = static_cast<const std::uint8_t*>(dst->addr);
  // Counting the wrong bytes gives one failure message instead of up to a million. dst held
  // pattern 9 before, so a piece that was not read counts as wrong.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kResponderBytes; ++i) wrong += bytes[i] != pattern(i, kResponderSeed);
  EXPECT_EQ(wrong, 0u) << "READ is byte-exact";

  // WRITE 64 KiB into the responder at offset 4096; it checks its memory.
  ASSERT_EQ(nic.post(IBV_WR_RDMA_WRITE, src, 0, remote.addr + 4096, remote.rkey, 65536, 42), 0);
  auto wc = nic.poll(1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc[0].opcode, IBV_WC_RDMA_WRITE);
  EXPECT_EQ(wc[0].wr_id, 42u);
  // Sent only after the completion was polled, so the child looks at bytes that are already in
  // place.
  child.write_line("check 4096 65536 11");
  EXPECT_EQ(child.read_line(), "ok");
  child.write_line("check 0 4096 5");
  EXPECT_EQ(child.read_line(), "ok") << "bytes before the write are untouched";

  // The read-only region may be read but not written.
  std::istringstream ro(ro_line);
  std::uint64_t ro_addr = 0;
  std::uint32_t ro_rkey = 0;
  ro >> ro_addr >> ro_rkey;
  ASSERT_EQ(nic.post(IBV_WR_RDMA_READ, dst, 0, ro_addr, ro_rkey, 4096, 43), 0);
  // Posted after the READ, since its failure moves the QP to error and a later READ would be
  // flushed.
  ASSERT_EQ(nic.post(IBV_WR_RDMA_WRITE, src, 0, ro_addr, ro_rkey, 16, 44), 0);
  wc = nic.poll(2);
  ASSERT_EQ(wc.size(), 2u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  // The second READ landed on the start of dst. pattern(100, 6) is 13142 & 0xFF = 86, while the
  // first READ had left 79 there from pattern 5.
  EXPECT_EQ(bytes[100], pattern(100, 6));
  EXPECT_EQ(wc[1].status, IBV_WC_REM_ACCESS_ERR);

  child.write_line("exit");
  EXPECT_EQ(child.wait(), 0);
  // The QP is in error by now, and releasing it and the rest has to work all the same.
  EXPECT_TRUE(nic.close());
}

TEST_F(VerbsTest, RemoteAndLocalErrorsCompleteWithTheirStatusThenFlush) {
  // One faulty request. `fill` gets the output values as zeros and sets those it needs; an lkey
  // left at 0 makes Nic::post use the region's own key.
  struct Case {
    const char* name;
    ibv_wr_opcode op;
    // Fills local MR, local offset, remote address, rkey, length, lkey override.
    std::function<void(Pair&, ibv_mr*&, std::uint64_t&, std::uint64_t&, std::uint32_t&,
                       std::uint32_t&, std::uint32_t&)>
        fill;
    ibv_wc_status status;
    // Tells apart causes that share a status, such as an unknown rkey (0x101), a range outside the
    // region (0x102) and missing access rights (0x103).
    std::uint32_t vendor;
  };
  // The range cases miss by little. The remote one starts at 65536 - 4095 = 61441 and ends at
  // 65537, one byte too far. The local one starts at 65528 and its 64 bytes end 56 past the
  // region.
  const Case cases[] = {
      {"unknown rkey", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; r = p.addr(p.b_rw); k = p.b_rw->rkey ^ 0x100; n = 64; },
       IBV_WC_REM_ACCESS_ERR, 0x101},
      {"lkey used as rkey", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; r = p.addr(p.b_rw); k = p.b_rw->lkey; n = 64; },
       IBV_WC_REM_ACCESS_ERR, 0x101},
      {"one byte past the remote region", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; r = p.addr(p.b_rw) + 65536 - 4095; k = p.b_rw->rkey; n = 4096; },
       IBV_WC_REM_ACCESS_ERR, 0x102},
      {"write into a read-only region", IBV_WR_RDMA_WRITE,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; r = p.addr(p.b_ro); k = p.b_ro->rkey; n = 64; },
       IBV_WC_REM_ACCESS_ERR, 0x103},
      {"read from a region without remote access", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; r = p.addr(p.b_local); k = p.b_local->rkey; n = 64; },
       IBV_WC_REM_ACCESS_ERR, 0x103},
      {"read into a region without local write", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_remote_read_only; r = p.addr(p.b_rw); k = p.b_rw->rkey; n = 64; },
       IBV_WC_LOC_PROT_ERR, 0x113},
      {"unknown lkey", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t&, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t& lk) { l = p.a_rw; r = p.addr(p.b_rw); k = p.b_rw->rkey; n = 64; lk = 0xdead11; },
       IBV_WC_LOC_PROT_ERR, 0x111},
      {"local range past its region", IBV_WR_RDMA_READ,
       [](Pair& p, ibv_mr*& l, std::uint64_t& off, std::uint64_t& r, std::uint32_t& k, std::uint32_t& n,
          std::uint32_t&) { l = p.a_rw; off = 65536 - 8; r = p.addr(p.b_rw); k = p.b_rw->rkey; n = 64; },
       IBV_WC_LOC_PROT_ERR, 0x112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Pair for each case, because the failure leaves the QP in error and the next case
    // would see only flushes.
    Pair p;
    ASSERT_TRUE(p.make());
    ibv_mr* local = nullptr;
    std::uint64_t off = 0;
    std::uint64_t raddr = 0;
    std::uint32_t rkey = 0;
    std::uint32_t len = 0;
    std::uint32_t lkey = 0;
    c.fill(p, local, off, raddr, rkey, len, lkey);
    // The faulty request stands between two good ones, with IDs 1, 2 and 3. All three posts return
    // 0: key and range errors are reported by completions, not by the post call.
    ASSERT_EQ(p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 64, 1), 0);
    ASSERT_EQ(p.a.post(c.op, local, off, raddr, rkey, len, 2, lkey), 0);
    ASSERT_EQ(p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 64, 3), 0);
    const auto wc = p.a.poll(3);
    ASSERT_EQ(wc.size(), 3u);
    EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc[1].wr_id, 2u);
    EXPECT_EQ(wc[1].status, c.status);
    EXPECT_EQ(wc[1].vendor_err, c.vendor);
    EXPECT_EQ(wc[2].wr_id, 3u);
    // Request 3 is valid in itself, so its flush comes only from the failure before it.
    EXPECT_EQ(wc[2].status, IBV_WC_WR_FLUSH_ERR) << "a failed request moves the QP to error";
    EXPECT_EQ(p.a.state(), IBV_QPS_ERR);
  }
}

// The requests of one post call are moved together; when one of them cannot
// be read, those before it still complete, it fails, and the rest flush.
TEST_F(VerbsTest, AChainMovesTogetherAndKeepsEachRequestsOutcome) {
  Pair p;
  ASSERT_TRUE(p.make());
  constexpr std::uint32_t kPage = 4096;
  constexpr int kRequests = 8;
  // The arrays live only as long as this call. That is enough, because ibv_post_send no longer
  // needs the request list once it has returned. Request i copies page i of b's region to page i
  // of a's, 32768 bytes in all.
  auto post_chain = [&](std::uint64_t first_id) {
    ibv_sge sges[kRequests];
    ibv_send_wr wrs[kRequests] = {};
    for (int i = 0; i < kRequests; ++i) {
      sges[i] = ibv_sge{p.addr(p.a_rw) + i * kPage, kPage, p.a_rw->lkey};
      wrs[i].wr_id = first_id + i;
      wrs[i].sg_list = &sges[i];
      wrs[i].num_sge = 1;
      wrs[i].opcode = IBV_WR_RDMA_READ;
      wrs[i].send_flags = IBV_SEND_SIGNALED;
      wrs[i].wr.rdma.remote_addr = p.addr(p.b_rw) + i * kPage;
      wrs[i].wr.rdma.rkey = p.b_rw->rkey;
      wrs[i].next = i + 1 < kRequests ? &wrs[i + 1] : nullptr;
    }
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(p.a.qp(), wrs, &bad);
  };
  auto* local = static_cast<std::uint8_t*>(p.a_rw->addr);
  auto* remote = static_cast<std::uint8_t*>(p.b_rw->addr);

  ASSERT_EQ(post_chain(1), 0);
  auto wc = p.a.poll(kRequests);
  ASSERT_EQ(wc.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wc[i].wr_id, 1u + i);
    EXPECT_EQ(wc[i].status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc[i].byte_len, kPage);
  }
  EXPECT_EQ(std::memcmp(local, remote, kRequests * kPage), 0);

  // The responder's fourth page cannot be read.
  std::memset(local, 0, kRequests * kPage);
  // mprotect works on whole pages, which is why this needs the page alignment that add_buffer
  // gives. It reaches the responder's memory because both sides live in this process.
  ASSERT_EQ(::mprotect(remote + 3 * kPage, kPage, PROT_NONE), 0);
  const int posted = post_chain(11);
  // The bytes move at post time, so access can be given back right away. This comes before the
  // check of `posted`, so that a failed ASSERT does not leave the page closed.
  ASSERT_EQ(::mprotect(remote + 3 * kPage, kPage, PROT_READ | PROT_WRITE), 0);
  ASSERT_EQ(posted, 0);
  wc = p.a.poll(kRequests);
  ASSERT_EQ(wc.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wc[i].wr_id, 11u + i);
    // Requests 0 to 2 succeed, 3 hits the closed page, and 4 to 7 are flushed.
    EXPECT_EQ(wc[i].status, i < 3 ? IBV_WC_SUCCESS : i == 3 ? IBV_WC_REM_ACCESS_ERR : IBV_WC_WR_FLUSH_ERR);
  }
  EXPECT_EQ(wc[3].vendor_err, 0x104u);
  // Only the three pages of successful requests are compared; nothing is claimed about the
  // destination of failed or flushed ones.
  EXPECT_EQ(std::memcmp(local, remote, 3 * kPage), 0);
  EXPECT_EQ(p.a.state(), IBV_QPS_ERR);
}

TEST_F(VerbsTest, PostingBeyondTheSendDepthFailsWithEnomem) {
  Pair p;
  ASSERT_TRUE(p.make(4));
  ibv_sge sges[6];
  ibv_send_wr wrs[6] = {};
  for (int i = 0; i < 6; ++i) {
    sges[i] = ibv_sge{p.addr(p.a_rw) + 64u * i, 64, p.a_rw->lkey};
    wrs[i].wr_id = static_cast<std::uint64_t>(i + 1);
    wrs[i].sg_list = &sges[i];
    wrs[i].num_sge = 1;
    wrs[i].opcode = IBV_WR_RDMA_READ;
    wrs[i].send_flags = IBV_SEND_SIGNALED;
    wrs[i].wr.rdma.remote_addr = p.addr(p.b_rw);
    wrs[i].wr.rdma.rkey = p.b_rw->rkey;
    // All six form one chain, so a single call meets a queue with room for four.
    wrs[i].next = i < 5 ? &wrs[i + 1] : nullptr;
  }
  ibv_send_wr* bad = nullptr;
  // An error does not undo the call: the requests before `bad` stay posted, and a caller has to go
  // on from `bad` and not from the start of the list.
  EXPECT_EQ(ibv_post_send(p.a.qp(), &wrs[0], &bad), ENOMEM);
  EXPECT_EQ(bad, &wrs[4]) << "the first request that did not fit";
  auto wc = p.a.poll(4);
  ASSERT_EQ(wc.size(), 4u) << "the four before it were posted";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wc[i].wr_id, static_cast<std::uint64_t>(i + 1));
  // Cuts the chain, otherwise the call below would post the sixth request as well.
  wrs[4].next = nullptr;
  EXPECT_EQ(ibv_post_send(p.a.qp(), &wrs[4], &bad), 0) << "polled completions free their slots";

  // Unsignaled requests hold their slots until a later completion is polled.
  ASSERT_EQ(p.a.poll(1).size(), 1u);
  for (int i = 0; i < 4; ++i) {
    wrs[i].send_flags = 0;
    wrs[i].next = nullptr;
    ASSERT_EQ(ibv_post_send(p.a.qp(), &wrs[i], &bad), 0);
  }
  // poll() gives up after 1000 empty polls. No completion means that no slot was freed, so the
  // next post finds the queue of four still full.
  EXPECT_TRUE(p.a.poll(1).empty());
  EXPECT_EQ(ibv_post_send(p.a.qp(), &wrs[4], &bad), ENOMEM);
}

TEST_F(VerbsTest, GonePeerGivesRetryExceededThenFlush) {
  {
    Child child("responder");
    ASSERT_TRUE(child.started());
    const Endpoint remote = Endpoint::from_line(child.read_line());
    std::istringstream ro(child.read_line());
    std::uint64_t unused = 0;
    pid_t child_pid = 0;
    // The address and the rkey are read into the same variable and dropped; only the process ID is
    // wanted.
    ro >> unused >> unused >> child_pid;
    const std::string record = fmt::format("{}/{}.rec", control_->rendezvous_dir(), child_pid);
    Nic nic;
    ASSERT_TRUE(nic.open(1));
    ASSERT_TRUE(nic.make_qp(16, false, 5));
    ibv_mr* dst = nic.add_buffer(4096, 0);
    ASSERT_TRUE(nic.connect(remote));
    child.write_line(nic.endpoint().to_line());
    ASSERT_EQ(child.read_line(), "ready");
    // Posted while the peer is alive. Its completion stays in the CQ and still has to report
    // success when it is polled after the peer has gone.
    ASSERT_EQ(nic.post(IBV_WR_RDMA_READ, dst, 0, remote.addr, remote.rkey, 4096, 1), 0);
    child.write_line("crash");
    // Returns only when the process has ended, so the next posts are sure to find no peer.
    ASSERT_EQ(child.wait(), 0);
    // Has to be checked before another NIC is opened, because an open removes such records, as the
    // end of this block shows.
    EXPECT_TRUE(std::filesystem::exists(record)) << "a vanished process leaves its record";
    ASSERT_EQ(nic.post(IBV_WR_RDMA_READ, dst, 0, remote.addr, remote.rkey, 4096, 2), 0);
    ASSERT_EQ(nic.post(IBV_WR_RDMA_READ, dst, 0, remote.addr, remote.rkey, 4096, 3), 0);
    const auto wc = nic.poll(3);
    ASSERT_EQ(wc.size(), 3u);
    EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc[1].status, IBV_WC_RETRY_EXC_ERR) << "the peer process is gone";
    EXPECT_EQ(wc[1].vendor_err, 0x121u);
    EXPECT_EQ(wc[2].status, IBV_WC_WR_FLUSH_ERR);
    Nic later;
    ASSERT_TRUE(later.open(0));
    EXPECT_FALSE(std::filesystem::exists(record)) << "the next open clears records of the dead";
  }
  {
    Pair p;
    ASSERT_TRUE(p.make());
    // Only the QP goes; the region b_rw stays registered with a valid key. The failure below
    // therefore comes from the missing QP, not from the memory.
    ASSERT_TRUE(p.b.destroy_qp());
    ASSERT_EQ(p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 64, 1), 0);
    const auto wc = p.a.poll(1);
    ASSERT_EQ(wc.size(), 1u);
    EXPECT_EQ(wc[0].status, IBV_WC_RETRY_EXC_ERR) << "the peer QP is gone";
  }
}

// The responder must be ready, connected back to the requester, and expect
// the requester's first PSN; otherwise nothing answers and retries run out.
TEST_F(VerbsTest, MisconnectedPeersGiveRetryExceeded) {
  struct Case {
    const char* name;
    std::function<bool(Pair&, Nic&)> connect;  // the third NIC is free for use
    std::uint32_t vendor;
  };
  const Case cases[] = {
      {"responder expects another PSN",
       [](Pair& p, Nic&) {
         // The responder is told to expect PSN 8 while a starts at 7.
         Endpoint a = p.a.endpoint();
         a.psn += 1;
         return p.a.connect(p.b.endpoint()) && p.b.connect(a);
       },
       0x123},
      {"responder still in INIT", [](Pair& p, Nic&) { return p.a.connect(p.b.endpoint()); }, 0x122},
      {"responder connected to another QP",
       [](Pair& p, Nic& other) { return p.a.connect(p.b.endpoint()) && p.b.connect(other.endpoint()); },
       0x122},
      {"destination GID of another NIC",
       [](Pair& p, Nic& other) {
         // Keeps the number of b's QP but takes the GID of NIC 0, where `other` is open, while b
         // is on NIC 1. The QP is then looked for at the wrong address, with the same vendor code
         // as for a process that has gone.
         Endpoint b = p.b.endpoint();
         b.gid = other.endpoint().gid;
         return p.a.connect(b) && p.b.connect(p.a.endpoint());
       },
       0x121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // Each case makes its own connection from INIT; a connected QP would refuse a second move to
    // RTR.
    ASSERT_TRUE(p.make(16, /*connect=*/false));
    Nic other;
    // It needs a QP of its own even where only its GID is used, because endpoint() reads the QP
    // number.
    ASSERT_TRUE(other.open(0) && other.make_qp(16));
    ASSERT_TRUE(c.connect(p, other));
    ASSERT_EQ(p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 64, 1), 0);
    const auto wc = p.a.poll(1);
    ASSERT_EQ(wc.size(), 1u);
    EXPECT_EQ(wc[0].status, IBV_WC_RETRY_EXC_ERR);
    EXPECT_EQ(wc[0].vendor_err, c.vendor);
  }
}

// QPs used from several threads at once each move their own bytes.
TEST_F(VerbsTest, ConcurrentQpsMoveTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Pointers keep each Pair in place while the vector grows. Moving a Pair would copy raw handles
  // that the old object's destructor then releases.
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int t = 0; t < kThreads; ++t) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->make());
  }
  // A fatal assertion in a thread would leave only that thread's function, so the threads count
  // failures here and the test checks the sum after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the threads start.
    threads.emplace_back([&, t] {
      Pair& p = *pairs[t];
      auto* a = static_cast<std::uint8_t*>(p.a_rw->addr);
      auto* b = static_cast<std::uint8_t*>(p.b_rw->addr);
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 in round 13 uses seed 2013. From one round to the next each byte changes by 7,
        // so bytes left over from the round before do not pass.
        const auto seed = static_cast<std::uint32_t>(t * 1000 + round);
        for (std::size_t i = 0; i < 65536; ++i) a[i] = pattern(i, seed);
        // WRITE a's bytes into b, then READ b's second half back over a's first.
        if (p.a.post(IBV_WR_RDMA_WRITE, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 65536, 1) != 0 ||
            p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw) + 32768, p.b_rw->rkey, 32768, 2) != 0) {
          ++failures;
          return;
        }
        const auto wc = p.a.poll(2);
        if (wc.size() != 2 || wc[0].status != IBV_WC_SUCCESS || wc[1].status != IBV_WC_SUCCESS) {
          ++failures;
          return;
        }
        for (std::size_t i = 0; i < 65536; ++i) {
          // b holds the whole pattern. In a, the first half now shows indexes 32768 and up, and
          // the second half is unchanged: a[0] has to be pattern(32768, seed), which differs by
          // 128 from the pattern(0, seed) that was there before.
          if (b[i] != pattern(i, seed) || a[i] != pattern(i + (i < 32768 ? 32768 : 0), seed)) {
            ++failures;
            return;
          }
        }
      }
    });
  }
  // All threads end before the counter is read and before the Pairs they use are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(VerbsTest, InjectedFaultsFailTheChosenCall) {
  Nic nic;
  ASSERT_TRUE(nic.open(0));
  // The call, the error and which call fails: "1" is the next call alone, "1+" below means that
  // one and those after it, and a comma separates several faults.
  ASSERT_TRUE(control_->arm_faults("ibv_reg_mr:ENOMEM:1"));
  char buf[64];
  // Cleared so that the value checked below can only come from the failing call.
  errno = 0;
  EXPECT_EQ(ibv_reg_mr(nic.pd(), buf, sizeof(buf), 7), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  ibv_mr* mr = ibv_reg_mr(nic.pd(), buf, sizeof(buf), 7);
  ASSERT_NE(mr, nullptr) << "only the first call fails";
  EXPECT_EQ(ibv_dereg_mr(mr), 0);

  ASSERT_TRUE(control_->arm_faults("ibv_query_gid_table:EOPNOTSUPP:1+,ibv_query_port:EIO:1"));
  ibv_gid_entry table[8];
  EXPECT_EQ(ibv_query_gid_table(nic.ctx(), table, 8, 0), -EOPNOTSUPP);
  EXPECT_EQ(ibv_query_gid_table(nic.ctx(), table, 8, 0), -EOPNOTSUPP);
  ibv_gid gid{};
  EXPECT_EQ(ibv_query_gid(nic.ctx(), 1, 3, &gid), 0) << "the one-by-one fallback still works";
  ibv_port_attr port{};
  EXPECT_EQ(ibv_query_port(nic.ctx(), 1, &port), EIO);
  EXPECT_EQ(ibv_query_port(nic.ctx(), 1, &port), 0);

  ASSERT_TRUE(control_->arm_faults("ibv_open_device:ENODEV:1"));
  ibv_device** list = ibv_get_device_list(nullptr);
  errno = 0;
  EXPECT_EQ(ibv_open_device(list[0]), nullptr);
  EXPECT_EQ(errno, ENODEV);
  ibv_free_device_list(list);
  control_->clear_faults();

  // A bad error name and an unknown call are both refused, and the detail text names the offending
  // word.
  EXPECT_FALSE(control_->arm_faults("ibv_reg_mr:ENOTANERRNO:1"));
  EXPECT_THAT(control_->last_detail(), HasSubstr("ENOTANERRNO"));
  EXPECT_FALSE(control_->arm_faults("ibv_bogus:ENOMEM:1"));
  // Counts the call that was made to fail as well as the one that succeeded. The lower bound
  // leaves room for calls made elsewhere.
  EXPECT_GE(control_->call_count("ibv_reg_mr"), 2u);

  // A work request fails with a chosen status and vendor error.
  Pair p;
  ASSERT_TRUE(p.make());
  // For work requests the error part is a completion status and a vendor error, and 2 picks the
  // second request. An injected failure acts like a real one: the third request is flushed.
  ASSERT_TRUE(control_->arm_faults("wr:IBV_WC_REM_OP_ERR/77:2"));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(p.a.post(IBV_WR_RDMA_READ, p.a_rw, 0, p.addr(p.b_rw), p.b_rw->rkey, 64, id), 0);
  }
  auto wc = p.a.poll(3);
  ASSERT_EQ(wc.size(), 3u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc[1].status, IBV_WC_REM_OP_ERR);
  EXPECT_EQ(wc[1].vendor_err, 77u);
  EXPECT_EQ(wc[2].status, IBV_WC_WR_FLUSH_ERR);

  // Stalled completions are kept, in order, until the stall ends.
  Pair q;
  // A new Pair, because the injected failure left p's QP in error.
  ASSERT_TRUE(q.make());
  control_->stall(true);
  ASSERT_EQ(q.a.post(IBV_WR_RDMA_READ, q.a_rw, 0, q.addr(q.b_rw), q.b_rw->rkey, 64, 8), 0);
  ASSERT_EQ(q.a.post(IBV_WR_RDMA_READ, q.a_rw, 0, q.addr(q.b_rw), q.b_rw->rkey, 64, 9), 0);
  // The posts above succeeded, so an empty result after 1000 polls shows that the completions are
  // held back.
  EXPECT_TRUE(q.a.poll(1).empty());
  control_->stall(false);
  wc = q.a.poll(2);
  ASSERT_EQ(wc.size(), 2u);
  EXPECT_EQ(wc[0].wr_id, 8u);
  EXPECT_EQ(wc[1].wr_id, 9u);
}

TEST_F(VerbsTest, EveryObjectIsCountedUntilReleased) {
  // Starting from zero makes the counts below exact. An object that an earlier test in this
  // process did not release would fail here.
  ASSERT_EQ(control_->live(), 0u);
  {
    Nic nic;
    ASSERT_TRUE(nic.open(0));
    ASSERT_TRUE(nic.make_qp());
    ibv_mr* mr = nic.add_buffer(4096, 0);
    ASSERT_NE(mr, nullptr);
    for (const char* kind : {"context", "pd", "mr", "cq", "qp"}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(control_->live(kind), 1u);
    }
    // A refused release leaves the object alive and its handle usable, which the destructor of nic
    // relies on at the end of the block.
    EXPECT_EQ(ibv_dealloc_pd(nic.pd()), EBUSY) << "its MR and QP still use it";
    EXPECT_EQ(ibv_destroy_cq(nic.cq()), EBUSY) << "its QP still uses it";
    EXPECT_EQ(control_->live("pd"), 1u);
  }
  EXPECT_EQ(control_->live(), 0u);
  Nic nic;
  ASSERT_TRUE(nic.open(0));
  // A second PD beside the one that open() made, so that releasing it leaves nic's own handle
  // valid for close().
  ibv_pd* pd = ibv_alloc_pd(nic.ctx());
  ASSERT_EQ(ibv_dealloc_pd(pd), 0);
  EXPECT_EQ(ibv_dealloc_pd(pd), EINVAL) << "a released handle is refused";
}

TEST_F(VerbsTest, SettingsGiveOtherNics) {
  // The process ID keeps test runs at the same time from sharing the directory.
  const std::string sysfs = ::testing::TempDir() + fmt::format("verbs-sysfs-{}", ::getpid());
  struct Case {
    const char* name;
    // Added to the environment that the child inherits, for that child alone; the NICs of this
    // process stay as they are.
    std::vector<std::string> env;
    std::string scenario;
    std::vector<std::string> expected;  // substrings of lines
  };
  // The expected texts follow the line formats of `describe`. "port 1 1 2 0 3" is port 1, down,
  // Ethernet, LID 0, MTU enumerator 3 (1024 bytes). A closing space, as in "port 1 4 1 0 ", keeps
  // a field from matching the start of a longer number.
  const Case cases[] = {
      {"InfiniBand with a LID", {"NIMBRA_EMU_RDMA_DEVICES=ib0:link=ib:lid=77"}, "describe",
       {"device ib0 ports 1", "port 1 4 1 77 5", "gid 1 0 0 fe80"}},
      {"InfiniBand with LID 0", {"NIMBRA_EMU_RDMA_DEVICES=ib0:link=ib:lid=0"}, "describe",
       {"port 1 4 1 0 "}},
      {"port 1 down, port 2 active", {"NIMBRA_EMU_RDMA_DEVICES=two:ports=down/active"}, "describe",
       {"device two ports 2", "port 1 1 2 0 3", "port 2 4 2 0 3", "gid 2 3 2 "}},
      {"only link-local GIDs", {"NIMBRA_EMU_RDMA_DEVICES=ll:gids=v2ll/v1ll"}, "describe",
       {"gid 1 0 2 fe80", "gid 1 1 1 fe80"}},
      {"a zero GID first", {"NIMBRA_EMU_RDMA_DEVICES=z:gids=zero/v2"}, "describe",
       {"gid 1 0 2 00000000000000000000000000000000", "gid 1 1 2 00000000000000000000ffff7f"}},
      {"unspecified link layer", {"NIMBRA_EMU_RDMA_DEVICES=u:link=none"}, "describe",
       {"port 1 4 0 0 "}},
      {"chosen QP numbers", {"NIMBRA_EMU_RDMA_QPN_START=4660"}, "describe", {"qpn 4660"}},
      {"no NICs", {"NIMBRA_EMU_RDMA_DEVICES="}, "describe", {"devices 0"}},
      {"a malformed setting", {"NIMBRA_EMU_RDMA_DEVICES=x:link=fddi"}, "describe",
       {fmt::format("error {}", EINVAL)}},
      {"READ over InfiniBand", {"NIMBRA_EMU_RDMA_DEVICES=ib0:link=ib"}, "loopback", {"ok"}},
      {"a fake sysfs",
       {"NIMBRA_EMU_RDMA_DEVICES=s0:numa=1:pci=0000:3b:00.0", "NIMBRA_EMU_RDMA_SYSFS=" + sysfs},
       "describe", {"device s0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.scenario, c.env);
    ASSERT_TRUE(child.started());
    // Collected as one text, so that a failure can show all the child printed. The expected parts
    // may lie on any line and in any order.
    std::string all;
    for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
      all += line + "\n";
    }
    EXPECT_EQ(child.wait(), 0) << all;
    for (const std::string& want : c.expected) EXPECT_THAT(all, HasSubstr(want));
  }
  namespace fs = std::filesystem;
  // The child wrote this tree, and it outlives the child, so it can be examined here after the
  // loop.
  EXPECT_EQ(fs::read_symlink(fs::path(sysfs) / "class/infiniband/s0/device").filename(),
            "0000:3b:00.0");
  std::ifstream numa(fs::path(sysfs) / "bus/pci/devices/0000:3b:00.0/numa_node");
  // Stays at -1 if the file cannot be opened, so a missing file cannot pass for node 1.
  int node = -1;
  numa >> node;
  EXPECT_EQ(node, 1);
  // Resolves the links down to the real directory, whose parent shows where the device hangs in
  // the PCI tree.
  const auto canonical = fs::canonical(fs::path(sysfs) / "bus/pci/devices/0000:3b:00.0");
  EXPECT_EQ(canonical.parent_path().filename(), "0000:00:01.0") << "the root port";
  fs::remove_all(sysfs);
}

}  // namespace
}  // namespace nimbra::emu::testing
