// A fake verbs table for unit tests: devices with ports and GID tables made
// up by the test, and queue pairs whose work requests complete as the test
// says (at once, with an error at the Nth, held, or after a spurious
// completion of an old id). Work requests move no bytes. One fake world per
// process; reset() it at the start of every test.
//
// Thread safety: every fake verb takes the world's mutex.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/src/rc_backend/verbs_api.h"

namespace nimbra::transfer::fake {

// Tests fill this by position, as in FakeGid{0, 0, kV2, true}, so the order of the fields is part
// of its interface. An entry whose two leading bytes are 0 still counts as a real GID; the zero
// flag is what makes an empty slot.
struct FakeGid {
  std::uint8_t first = 0xFE, second = 0x80;  // first two bytes; the rest is index-dependent
  std::uint32_t type = IBV_GID_TYPE_ROCE_V2;
  bool zero = false;
};

// The defaults describe an active Ethernet port with an empty GID table. Ports are numbered from 1
// by their position in FakeDevice::ports, so ports[0] is port 1.
struct FakePort {
  bool active = true;
  std::uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
  std::uint16_t lid = 0;
  ibv_mtu mtu = IBV_MTU_1024;
  std::vector<FakeGid> gids;
};

struct FakeDevice {
  std::string name;
  std::vector<FakePort> ports;
};

// The 16 bytes of a fake GID at (port, index).
inline Gid fake_gid_bytes(const FakeGid& g, std::uint32_t port, std::uint32_t index) {
  Gid gid{};
  if (g.zero) return gid;
  gid[0] = g.first;
  gid[1] = g.second;
  // Port and index go into the tail so that a test can tell from the bytes which slot was chosen:
  // port 2, index 2 ends in 02 03. The +1 keeps the last byte nonzero at index 0.
  gid[14] = static_cast<std::uint8_t>(port);
  gid[15] = static_cast<std::uint8_t>(index + 1);
  return gid;
}

struct PostedWr {
  std::uint64_t wr_id;
  std::uint32_t len;
  ibv_wr_opcode opcode;
  std::uint32_t qp_num;
};

// State shared by the test and the verbs. The test sets devices, faults and the completion
// switches, and reads the recorded vectors and counters afterwards. The mutex is not recursive:
// call() relies on its caller holding it, while reset() and release_held() lock it themselves.
struct World {
  std::mutex mu;
  std::vector<FakeDevice> devices;
  bool gid_table_unsupported = false;
  std::map<std::string, int> calls;
  // The keys are the strings passed to call(), which are not always the table's member names:
  // query_port_compat counts as ibv_query_port and create_qp_ex as ibv_create_qp. A fault under a
  // name that is not passed to call() has no effect.
  std::map<std::string, std::pair<int, int>> faults;  // verb -> (nth call, errno)
  // Raised when an open or allocation succeeds and lowered by the matching release, so a test that
  // releases everything ends at 0. A device list counts as one object, however many devices it
  // holds.
  int live_objects = 0;
  std::vector<int> qp_access;   // access flags given at INIT, per QP
  std::vector<int> mr_access;   // access flags of every registration
  std::vector<int> post_groups; // requests per post call
  std::vector<PostedWr> posted;
  std::map<ibv_cq*, std::deque<ibv_wc>> completions;  // per send CQ
  // Held completions are included, because it goes down when poll_cq hands out the real
  // completion.
  std::size_t outstanding = 0;      // posted, not yet polled
  std::size_t max_outstanding = 0;
  bool hold = false;                // completions are kept back while set
  std::map<ibv_cq*, std::deque<ibv_wc>> held;
  // Counted from 1 over the requests of all queue pairs since reset(); 0 turns the failure off.
  int fail_wr_at = 0;               // the Nth posted request completes with this status
  ibv_wc_status fail_status = IBV_WC_REM_ACCESS_ERR;
  bool errored = false;             // later requests (of every queue pair) flush
  std::deque<ibv_wc> spurious;      // delivered before any real completion
  std::uint32_t next_qpn = 100;

  // Objects still open at this point would push live_objects below 0 when they are released later,
  // so release them first.
  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    devices.clear();
    gid_table_unsupported = false;
    calls.clear();
    faults.clear();
    live_objects = 0;
    qp_access.clear();
    mr_access.clear();
    post_groups.clear();
    posted.clear();
    completions.clear();
    outstanding = max_outstanding = 0;
    hold = false;
    held.clear();
    fail_wr_at = 0;
    errored = false;
    spurious.clear();
    next_qpn = 100;
  }

  // Counts a call; the errno to fail with, or 0.
  int call(const char* verb) {
    // Failed calls are counted too, and a fault hits a single call: with faults[verb] = {2,
    // ENOMEM}, calls 1 and 3 succeed and call 2 fails.
    int n = ++calls[verb];
    auto it = faults.find(verb);
    if (it != faults.end() && it->second.first == n) return it->second.second;
    return 0;
  }

  void release_held() {
    std::lock_guard<std::mutex> lock(mu);
    // With hold off, later posts go straight to completions. The kept ones are appended per CQ in
    // posting order, behind whatever was already waiting there.
    hold = false;
    for (auto& [cq, list] : held) {
      for (const ibv_wc& wc : list) completions[cq].push_back(wc);
    }
    held.clear();
  }
};

inline World& world() {
  static World w;
  return w;
}

// ctx has to stay the first member: open_device hands out &ctx, and close_device and device_of
// cast that pointer back to the FakeContext around it.
struct FakeContext {
  ibv_context ctx{};
  FakeDevice* device = nullptr;
};

namespace detail {

inline ibv_device** get_device_list(int* n) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  // Verbs that return a pointer report a fault as null plus errno; those that return int give the
  // errno as their result.
  if (int e = w.call("ibv_get_device_list")) {
    errno = e;
    return nullptr;
  }
  // One slot more than there are devices, for the null terminator that free_device_list walks to,
  // as it is not told the count.
  auto** list = new ibv_device*[w.devices.size() + 1];
  for (std::size_t i = 0; i < w.devices.size(); ++i) {
    auto* d = new ibv_device{};
    std::snprintf(d->name, sizeof(d->name), "%s", w.devices[i].name.c_str());
    // dev_name carries the position in World::devices as text, which open_device parses to find
    // the matching FakeDevice: the second device gets "1".
    std::snprintf(d->dev_name, sizeof(d->dev_name), "%zu", i);
    list[i] = d;
  }
  list[w.devices.size()] = nullptr;
  if (n) *n = static_cast<int>(w.devices.size());
  ++w.live_objects;
  return list;
}
inline void free_device_list(ibv_device** list) {
  for (auto** p = list; *p; ++p) delete *p;
  delete[] list;
  std::lock_guard<std::mutex> lock(world().mu);
  --world().live_objects;
}
inline const char* get_device_name(ibv_device* d) { return d->name; }
inline ibv_context* open_device(ibv_device* d) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_open_device")) {
    errno = e;
    return nullptr;
  }
  auto* c = new FakeContext;
  // Points into World::devices, so the test must not change that vector while a context is open.
  c->device = &w.devices[std::stoul(d->dev_name)];
  c->ctx.device = d;
  ++w.live_objects;
  return &c->ctx;
}
inline int close_device(ibv_context* c) {
  delete reinterpret_cast<FakeContext*>(c);
  std::lock_guard<std::mutex> lock(world().mu);
  --world().live_objects;
  return 0;
}
// Takes no lock, because the verbs that call it already hold the mutex.
inline FakeDevice& device_of(ibv_context* c) { return *reinterpret_cast<FakeContext*>(c)->device; }
inline int query_device(ibv_context* c, ibv_device_attr* attr) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_query_device")) return e;
  *attr = ibv_device_attr{};
  attr->phys_port_cnt = static_cast<std::uint8_t>(device_of(c).ports.size());
  return 0;
}
inline int query_port(ibv_context* c, std::uint8_t port, ibv_port_attr* attr) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_query_port")) return e;
  FakeDevice& d = device_of(c);
  // Port numbers start at 1: on a device with two ports, 0 and 3 both give EINVAL.
  if (port < 1 || port > d.ports.size()) return EINVAL;
  const FakePort& p = d.ports[port - 1];
  attr->state = p.active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
  attr->link_layer = p.link_layer;
  attr->lid = p.lid;
  attr->active_mtu = p.mtu;
  attr->gid_tbl_len = static_cast<int>(p.gids.size());
  return 0;
}
inline ibv_gid_entry entry_of(const FakeGid& g, std::uint32_t port, std::uint32_t index) {
  ibv_gid_entry e{};
  Gid bytes = fake_gid_bytes(g, port, index);
  std::memcpy(e.gid.raw, bytes.data(), bytes.size());
  e.gid_index = index;
  e.port_num = port;
  e.gid_type = g.type;
  return e;
}
inline ssize_t query_gid_table(ibv_context* c, ibv_gid_entry* entries, std::size_t max, std::uint32_t, std::size_t) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  // Checked ahead of call(), so an unsupported query is not counted and cannot trigger a fault.
  if (w.gid_table_unsupported) return -EOPNOTSUPP;
  if (int e = w.call("ibv_query_gid_table")) return -e;
  std::size_t n = 0;
  FakeDevice& d = device_of(c);
  for (std::uint32_t p = 0; p < d.ports.size(); ++p) {
    for (std::uint32_t i = 0; i < d.ports[p].gids.size(); ++i) {
      if (d.ports[p].gids[i].zero) continue;  // as the library: valid entries only
      // A full buffer is an error only if another valid entry follows; a table of exactly max
      // valid entries succeeds.
      if (n == max) return -ENOMEM;
      // Array position and GID index part ways after an empty slot: with slots 0 and 2 filled,
      // entries[1] has gid_index 2.
      entries[n++] = entry_of(d.ports[p].gids[i], p + 1, i);
    }
  }
  return static_cast<ssize_t>(n);
}
inline int query_gid_ex(ibv_context* c, std::uint32_t port, std::uint32_t index, ibv_gid_entry* entry, std::uint32_t,
                        std::size_t) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  FakeDevice& d = device_of(c);
  const FakeGid& g = d.ports[port - 1].gids[index];
  // An empty slot is told apart by ENODATA here, whereas query_gid succeeds on it and returns
  // sixteen zero bytes.
  if (g.zero) return ENODATA;
  *entry = entry_of(g, port, index);
  return 0;
}
inline int query_gid(ibv_context* c, std::uint8_t port, int index, ibv_gid* gid) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_query_gid")) return e;
  FakeDevice& d = device_of(c);
  Gid bytes = fake_gid_bytes(d.ports[port - 1].gids.at(static_cast<std::size_t>(index)), port,
                             static_cast<std::uint32_t>(index));
  std::memcpy(gid->raw, bytes.data(), bytes.size());
  return 0;
}
inline ibv_pd* alloc_pd(ibv_context* c) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_alloc_pd")) {
    errno = e;
    return nullptr;
  }
  ++w.live_objects;
  auto* pd = new ibv_pd{};
  pd->context = c;
  return pd;
}
inline int dealloc_pd(ibv_pd* pd) {
  delete pd;
  std::lock_guard<std::mutex> lock(world().mu);
  --world().live_objects;
  return 0;
}
inline ibv_mr* reg_mr(ibv_pd* pd, void* addr, std::size_t len, int access) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_reg_mr")) {
    errno = e;
    return nullptr;
  }
  ++w.live_objects;
  w.mr_access.push_back(access);
  auto* mr = new ibv_mr{};
  mr->pd = pd;
  mr->context = pd->context;
  mr->addr = addr;
  mr->length = len;
  // The call count keeps the keys distinct: the first registration gets 0x1001. A failed
  // registration uses up a number as well.
  mr->lkey = mr->rkey = static_cast<std::uint32_t>(0x1000 + w.calls["ibv_reg_mr"]);
  return mr;
}
inline int dereg_mr(ibv_mr* mr) {
  delete mr;
  std::lock_guard<std::mutex> lock(world().mu);
  ++world().calls["ibv_dereg_mr"];
  --world().live_objects;
  return 0;
}
inline ibv_cq* create_cq(ibv_context* c, int, void*, ibv_comp_channel*, int) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_create_cq")) {
    errno = e;
    return nullptr;
  }
  ++w.live_objects;
  auto* cq = new ibv_cq{};
  cq->context = c;
  return cq;
}
inline int destroy_cq(ibv_cq* cq) {
  std::lock_guard<std::mutex> lock(world().mu);
  // Both maps are keyed by the CQ's address. Without the erase, a new CQ allocated at the same
  // address would inherit old completions.
  world().completions.erase(cq);
  world().held.erase(cq);
  delete cq;
  --world().live_objects;
  return 0;
}
inline ibv_qp* create_qp_ex(ibv_context* c, ibv_qp_init_attr_ex* attr) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_create_qp")) {
    errno = e;
    return nullptr;
  }
  ++w.live_objects;
  auto* qp = new ibv_qp{};
  qp->context = c;
  qp->qp_num = w.next_qpn++;
  // post_send files completions under this CQ, so they come out when the same CQ is polled.
  qp->send_cq = attr->send_cq;
  qp->state = IBV_QPS_RESET;
  return qp;
}
inline int destroy_qp(ibv_qp* qp) {
  delete qp;
  std::lock_guard<std::mutex> lock(world().mu);
  --world().live_objects;
  return 0;
}
inline int modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  if (int e = w.call("ibv_modify_qp")) return e;
  if (attr->qp_state == IBV_QPS_INIT) w.qp_access.push_back(attr->qp_access_flags);
  // The state moves straight to the one asked for, with no check of the transition order. Once it
  // is IBV_QPS_ERR, later posts on this queue pair flush.
  if (mask & IBV_QP_STATE) qp->state = attr->qp_state;
  return 0;
}
inline int post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  // A fault rejects the whole chain: no request is recorded or completed, and bad points at the
  // first one.
  if (int e = w.call("ibv_post_send")) {
    *bad = wr;
    return e;
  }
  int group = 0;
  for (ibv_send_wr* p = wr; p; p = p->next) {
    ++group;
    w.posted.push_back(PostedWr{p->wr_id, p->sg_list[0].length, p->opcode, qp->qp_num});
    ibv_wc wc{};
    wc.wr_id = p->wr_id;
    wc.qp_num = qp->qp_num;
    wc.opcode = p->opcode == IBV_WR_RDMA_READ ? IBV_WC_RDMA_READ : IBV_WC_RDMA_WRITE;
    // The request is already in posted when the count is compared, which makes fail_wr_at 1-based.
    // With fail_wr_at = 2 and a first chain of three, the statuses are success, fail_status,
    // flush.
    if (w.errored || qp->state == IBV_QPS_ERR) {
      wc.status = IBV_WC_WR_FLUSH_ERR;
    } else if (w.fail_wr_at != 0 && static_cast<int>(w.posted.size()) == w.fail_wr_at) {
      wc.status = w.fail_status;
      wc.vendor_err = 0x42;
      w.errored = true;
    } else {
      wc.status = IBV_WC_SUCCESS;
      wc.byte_len = p->sg_list[0].length;
    }
    (w.hold ? w.held : w.completions)[qp->send_cq].push_back(wc);
    ++w.outstanding;
  }
  // Taken after the whole chain, so posting three requests on top of two outstanding ones gives 5.
  w.max_outstanding = std::max(w.max_outstanding, w.outstanding);
  w.post_groups.push_back(group);
  return 0;
}
inline int poll_cq(ibv_cq* cq, int n, ibv_wc* wc) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mu);
  std::deque<ibv_wc>& mine = w.completions[cq];
  int got = 0;
  // A spurious completion waits until a real one is ready on this CQ and then goes first. It
  // leaves outstanding alone, since no posted request stands behind it. With n = 1 and one of
  // each, the first poll returns the spurious one and the second poll the real one.
  while (got < n && !w.spurious.empty() && !mine.empty()) {
    wc[got++] = w.spurious.front();
    w.spurious.pop_front();
  }
  while (got < n && !mine.empty()) {
    wc[got++] = mine.front();
    mine.pop_front();
    --w.outstanding;
  }
  return got;
}

}  // namespace detail

inline const VerbsApi& fake_verbs() {
  static const VerbsApi api = [] {
    // Verbs not replaced below keep their entry from unavailable(). The table is static because
    // RcRuntime stores a pointer to the one it was opened with.
    VerbsApi a = VerbsApi::unavailable();
    a.get_device_list = &detail::get_device_list;
    a.free_device_list = &detail::free_device_list;
    a.get_device_name = &detail::get_device_name;
    a.open_device = &detail::open_device;
    a.close_device = &detail::close_device;
    a.query_device = &detail::query_device;
    a.query_port_compat = &detail::query_port;
    a.query_gid = &detail::query_gid;
    a.query_gid_table_sized = &detail::query_gid_table;
    a.query_gid_ex_sized = &detail::query_gid_ex;
    a.alloc_pd = &detail::alloc_pd;
    a.dealloc_pd = &detail::dealloc_pd;
    a.reg_mr = &detail::reg_mr;
    a.dereg_mr = &detail::dereg_mr;
    a.create_cq = &detail::create_cq;
    a.destroy_cq = &detail::destroy_cq;
    a.create_qp_ex = &detail::create_qp_ex;
    a.destroy_qp = &detail::destroy_qp;
    a.modify_qp = &detail::modify_qp;
    a.post_send = &detail::post_send;
    a.poll_cq = &detail::poll_cq;
    return a;
  }();
  return api;
}

// A RoCE device with one active port whose table is link-local v1 and v2,
// then routable v1 and v2 (first byte 0x00).
inline FakeDevice roce_device(std::string name) {
  FakePort port;
  // choose_gid takes index 3 from this table: index 1 is RoCE v2 but link-local, and index 2 is
  // routable but v1.
  port.gids = {FakeGid{0xFE, 0x80, IBV_GID_TYPE_ROCE_V1}, FakeGid{0xFE, 0x80, IBV_GID_TYPE_ROCE_V2},
               FakeGid{0x00, 0x00, IBV_GID_TYPE_ROCE_V1}, FakeGid{0x00, 0x00, IBV_GID_TYPE_ROCE_V2}};
  return FakeDevice{std::move(name), {port}};
}

}  // namespace nimbra::transfer::fake
