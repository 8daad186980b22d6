// Helpers for tests that drive the emulated RDMA NICs through the verbs
// header: an opened NIC with a PD, a CQ and an RC QP connected the way the
// transfer engine connects them, registered buffers, and child processes of
// this test executable that play the other side of a connection.
//
// A child is this executable started again with NIMBRA_EMU_RDMA_TEST_SCENARIO
// set: a scenario registered with NIMBRA_VERBS_SCENARIO runs before main and
// its result is the exit status. Parent and child talk in text lines over
// the child's standard input and output.
#pragma once

#include <infiniband/verbs.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace nimbra::emu::testing {

// What one side tells the other to connect (as the handshake carries it).
struct Endpoint {
  std::uint32_t qpn = 0;
  std::uint32_t lid = 0;
  std::uint32_t psn = 0;
  ibv_gid gid{};
  std::uint64_t addr = 0;  // a registered buffer the peer may use
  std::uint64_t len = 0;
  std::uint32_t rkey = 0;

  std::string to_line() const {
    std::string hex;
    for (std::uint8_t b : gid.raw) hex += fmt::format("{:02x}", b);
    return fmt::format("{} {} {} {} {} {} {}", qpn, lid, psn, hex, addr, len, rkey);
  }
  static Endpoint from_line(const std::string& line) {
    Endpoint e;
    std::istringstream in(line);
    std::string hex;
    in >> e.qpn >> e.lid >> e.psn >> hex >> e.addr >> e.len >> e.rkey;
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
      e.gid.raw[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return e;
  }
};

// The byte at `i` of the test pattern `seed`.
inline std::uint8_t pattern(std::uint64_t i, std::uint32_t seed) {
  return static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

// One opened NIC with a PD, one CQ and one RC QP (and optionally buffers).
// Every call reports failures on standard error and returns false, so that
// both gtest bodies and child scenarios can use it.
class Nic {
 public:
  ~Nic() { close(); }

  bool open(int device_index = 0) {
    int n = 0;
    ibv_device** list = ibv_get_device_list(&n);
    if (list == nullptr || device_index >= n) {
      std::fprintf(stderr, "no device %d (%d listed)\n", device_index, n);
      if (list) ibv_free_device_list(list);
      return false;
    }
    ctx_ = ibv_open_device(list[device_index]);
    ibv_free_device_list(list);
    if (ctx_ == nullptr) return false;
    ibv_port_attr port{};
    if (ibv_query_port(ctx_, 1, &port) != 0) return false;
    lid_ = port.lid;
    link_layer_ = port.link_layer;
    mtu_ = port.active_mtu;
    gid_index_ = port.link_layer == IBV_LINK_LAYER_ETHERNET ? 3 : 0;
    if (ibv_query_gid(ctx_, 1, gid_index_, &gid_) != 0) return false;
    pd_ = ibv_alloc_pd(ctx_);
    return pd_ != nullptr;
  }

  // The CQ and QP, in INIT (access 7, mask 0x39), through create_qp_ex when `ex`.
  bool make_qp(std::uint32_t depth = 128, bool ex = false, std::uint32_t psn = 1) {
    cq_ = ibv_create_cq(ctx_, static_cast<int>(depth), nullptr, nullptr, 0);
    if (cq_ == nullptr) return false;
    psn_ = psn;
    if (ex) {
      ibv_qp_init_attr_ex init{};
      init.send_cq = cq_;
      init.recv_cq = cq_;
      init.cap.max_send_wr = depth;
      init.cap.max_recv_wr = 1;
      init.cap.max_send_sge = 1;
      init.qp_type = IBV_QPT_RC;
      init.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
      init.pd = pd_;
      init.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM |
                            IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_SEND_WITH_IMM |
                            IBV_QP_EX_WITH_RDMA_READ;
      qp_ = ibv_create_qp_ex(ctx_, &init);
    } else {
      ibv_qp_init_attr init{};
      init.send_cq = cq_;
      init.recv_cq = cq_;
      init.cap.max_send_wr = depth;
      init.cap.max_recv_wr = 1;
      init.cap.max_send_sge = 1;
      init.qp_type = IBV_QPT_RC;
      qp_ = ibv_create_qp(pd_, &init);
    }
    if (qp_ == nullptr) {
      std::fprintf(stderr, "create qp: %s\n", std::strerror(errno));
      return false;
    }
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.pkey_index = 0;
    a.port_num = 1;
    a.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    return check(ibv_modify_qp(qp_, &a, 0x39), "INIT");
  }

  // INIT -> RTR (mask 0x129181) -> RTS (mask 0x12e01) against `remote`.
  bool connect(const Endpoint& remote) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RTR;
    a.path_mtu = mtu_;
    a.dest_qp_num = remote.qpn;
    a.rq_psn = remote.psn;
    a.max_dest_rd_atomic = 16;
    a.min_rnr_timer = 12;
    a.ah_attr.port_num = 1;
    if (link_layer_ == IBV_LINK_LAYER_INFINIBAND) {
      a.ah_attr.dlid = static_cast<std::uint16_t>(remote.lid);
    } else {
      a.ah_attr.is_global = 1;
      a.ah_attr.grh.dgid = remote.gid;
      a.ah_attr.grh.sgid_index = static_cast<std::uint8_t>(gid_index_);
      a.ah_attr.grh.hop_limit = 64;
    }
    if (!check(ibv_modify_qp(qp_, &a, 0x129181), "RTR")) return false;
    ibv_qp_attr r{};
    r.qp_state = IBV_QPS_RTS;
    r.sq_psn = psn_;
    r.timeout = 14;
    r.retry_cnt = 7;
    r.rnr_retry = 7;
    r.max_rd_atomic = 16;
    return check(ibv_modify_qp(qp_, &r, 0x12e01), "RTS");
  }

  // A page-aligned buffer filled with pattern `seed`, registered with `access`.
  ibv_mr* add_buffer(std::size_t len, std::uint32_t seed, int access = 7) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, len) != 0) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = pattern(i, seed);
    buffers_.push_back(p);
    ibv_mr* mr = ibv_reg_mr(pd_, p, len, access);
    if (mr == nullptr) {
      std::fprintf(stderr, "reg_mr: %s\n", std::strerror(errno));
      return nullptr;
    }
    mrs_.push_back(mr);
    return mr;
  }

  Endpoint endpoint(const ibv_mr* mr = nullptr) const {
    Endpoint e;
    e.qpn = qp_->qp_num;
    e.lid = lid_;
    e.psn = psn_;
    e.gid = gid_;
    if (mr != nullptr) {
      e.addr = reinterpret_cast<std::uintptr_t>(mr->addr);
      e.len = mr->length;
      e.rkey = mr->rkey;
    }
    return e;
  }

  // Posts one signaled READ/WRITE of `len` bytes; the post result.
  int post(ibv_wr_opcode op, const ibv_mr* local, std::uint64_t local_off, std::uint64_t raddr,
           std::uint32_t rkey, std::uint32_t len, std::uint64_t wr_id = 1,
           std::uint32_t lkey_override = 0) {
    ibv_sge sge{reinterpret_cast<std::uintptr_t>(local->addr) + local_off, len,
                lkey_override != 0 ? lkey_override : local->lkey};
    ibv_send_wr wr{};
    wr.wr_id = wr_id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = op;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = raddr;
    wr.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(qp_, &wr, &bad);
  }

  // Polls until `n` completions arrived (the emulator completes at post time,
  // so a bounded number of empty polls means none is coming).
  std::vector<ibv_wc> poll(int n) {
    std::vector<ibv_wc> out;
    for (int empty = 0; static_cast<int>(out.size()) < n && empty < 1000;) {
      ibv_wc wc[16];
      const int got = ibv_poll_cq(cq_, 16, wc);
      if (got <= 0) {
        ++empty;
        continue;
      }
      out.insert(out.end(), wc, wc + got);
    }
    return out;
  }

  bool destroy_qp() {
    const int rc = ibv_destroy_qp(qp_);
    qp_ = nullptr;
    return rc == 0;
  }

  ibv_qp_state state() {
    ibv_qp_attr a{};
    ibv_qp_init_attr init{};
    return ibv_query_qp(qp_, &a, IBV_QP_STATE, &init) == 0 ? a.qp_state : IBV_QPS_UNKNOWN;
  }

  // Releases everything in the order a careful owner would; false if a verb failed.
  bool close() {
    bool ok = true;
    if (qp_) ok = ibv_destroy_qp(qp_) == 0 && ok;
    if (cq_) ok = ibv_destroy_cq(cq_) == 0 && ok;
    for (ibv_mr* mr : mrs_) ok = ibv_dereg_mr(mr) == 0 && ok;
    for (void* p : buffers_) std::free(p);
    if (pd_) ok = ibv_dealloc_pd(pd_) == 0 && ok;
    if (ctx_) ok = ibv_close_device(ctx_) == 0 && ok;
    qp_ = nullptr;
    cq_ = nullptr;
    pd_ = nullptr;
    ctx_ = nullptr;
    mrs_.clear();
    buffers_.clear();
    return ok;
  }

  ibv_context* ctx() const { return ctx_; }
  ibv_pd* pd() const { return pd_; }
  ibv_cq* cq() const { return cq_; }
  ibv_qp* qp() const { return qp_; }
  std::uint8_t link_layer() const { return link_layer_; }

 private:
  static bool check(int rc, const char* what) {
    if (rc != 0) std::fprintf(stderr, "modify to %s: %s\n", what, std::strerror(rc));
    return rc == 0;
  }

  ibv_context* ctx_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_cq* cq_ = nullptr;
  ibv_qp* qp_ = nullptr;
  std::vector<ibv_mr*> mrs_;
  std::vector<void*> buffers_;
  std::uint16_t lid_ = 0;
  std::uint8_t link_layer_ = 0;
  ibv_mtu mtu_ = IBV_MTU_1024;
  int gid_index_ = 0;
  ibv_gid gid_{};
  std::uint32_t psn_ = 1;
};

// ---- child processes ----

using Scenario = int (*)();
inline std::map<std::string, Scenario>& scenarios() {
  static std::map<std::string, Scenario> table;
  return table;
}
struct ScenarioRegistration {
  ScenarioRegistration(const char* name, Scenario s) { scenarios()[name] = s; }
};
#define NIMBRA_VERBS_SCENARIO(name)                                          \
  int name();                                                                \
  static ::nimbra::emu::testing::ScenarioRegistration name##_registration_( \
      #name, &name);                                                         \
  int name()

// Runs the scenario named by NIMBRA_EMU_RDMA_TEST_SCENARIO, if any, and exits
// with its result. Define one instance after the scenarios.
struct ScenarioMain {
  ScenarioMain() {
    const char* name = std::getenv("NIMBRA_EMU_RDMA_TEST_SCENARIO");
    if (name == nullptr) return;
    auto it = scenarios().find(name);
    if (it == scenarios().end()) std::_Exit(99);
    const int rc = it->second();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
  }
};

// This executable started again as a child running `scenario`, with extra
// environment settings; lines in and out.
class Child {
 public:
  Child(const std::string& scenario, const std::vector<std::string>& env = {}) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    vars.push_back("NIMBRA_EMU_RDMA_TEST_SCENARIO=" + scenario);
    for (const std::string& v : env) vars.push_back(v);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && to_ != nullptr && from_ != nullptr; }

  // The next line (without its line feed); empty at the end.
  std::string read_line() {
    char buf[4096];
    if (from_ == nullptr || std::fgets(buf, sizeof(buf), from_) == nullptr) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void write_line(const std::string& line) {
    if (to_ == nullptr) return;
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
  }
  // The exit status (-1 when it did not exit normally).
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// In a child: one line from the parent / to the parent.
inline std::string parent_line() {
  char buf[4096];
  if (std::fgets(buf, sizeof(buf), stdin) == nullptr) return {};
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}
inline void tell_parent(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace nimbra::emu::testing
