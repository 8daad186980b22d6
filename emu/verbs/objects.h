// The emulated verbs objects and the process-wide state that owns them.
//
// Every handle the library gives out is the first member of one of these
// structs (the C struct the header declares comes first, so the pointer the
// caller holds is the object's address). The state keeps the set of live
// objects: a handle that is not in it (destroyed twice, never created) is
// refused with EINVAL instead of being used.
//
// Locking: State::mu guards the object sets, the counters and publishing of
// the record. A Qp's mu serialises its modifications and posts; a Cq's mu
// its completion queue. Order: Qp::mu, then State::mu, then Cq::mu.
#pragma once

#include <infiniband/verbs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/src/sync/mutex.h"
#include "emu/verbs/config.h"
#include "emu/verbs/rendezvous.h"

namespace nimbra::emu::rdma {

inline constexpr int kMaxQpWr = 16384;
inline constexpr int kMaxSge = 30;
inline constexpr int kMaxCqe = 4194303;
inline constexpr int kMaxRdAtomic = 16;
inline constexpr std::uint32_t kMaxInline = 256;
inline constexpr std::uint32_t kMaxMsgSize = 0x40000000;  // 1 GiB, as common NICs
inline constexpr unsigned kKnownAccess =
    IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
    IBV_ACCESS_REMOTE_ATOMIC | IBV_ACCESS_MW_BIND | IBV_ACCESS_ZERO_BASED |
    IBV_ACCESS_ON_DEMAND | IBV_ACCESS_HUGETLB | IBV_ACCESS_RELAXED_ORDERING;
inline constexpr unsigned kQpAccess =
    IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;

// Vendor error codes of the completions the emulator makes itself.
enum VendorError : std::uint32_t {
  kVendorRemoteKey = 0x101,       // no such rkey, or of another PD
  kVendorRemoteBounds = 0x102,    // range outside the remote region
  kVendorRemoteAccess = 0x103,    // region or responder QP lacks the access right
  kVendorRemoteMemory = 0x104,    // the responder's memory could not be read or written
  kVendorLocalKey = 0x111,        // no such lkey, or of another PD
  kVendorLocalBounds = 0x112,     // local range outside the region
  kVendorLocalAccess = 0x113,     // local region not writable for a READ
  kVendorLocalMemory = 0x114,     // the local memory could not be read or written
  kVendorLength = 0x115,          // message longer than the port's maximum
  kVendorPeerGone = 0x121,        // no live process holds the destination QP
  kVendorPeerNotReady = 0x122,    // destination QP not in RTR/RTS or not connected back
  kVendorPsn = 0x123,             // destination's receive PSN differs from our send PSN
  kVendorNoReceive = 0x131,       // SEND: no receive queue is emulated
};

struct GidEntry {
  ibv_gid gid;
  std::uint32_t type;  // IBV_GID_TYPE_IB, _ROCE_V1, _ROCE_V2
};

struct Port {
  bool active = true;
  std::uint16_t lid = 0;
  std::vector<GidEntry> gids;
};

struct Device {
  ibv_device dev;  // first: the handle
  std::size_t index = 0;
  const DeviceSpec* spec = nullptr;
  std::vector<Port> ports;  // port 1 first
};

struct Context {
  verbs_context v;  // v.context is the handle
  Device* device = nullptr;
};

struct Pd {
  ibv_pd pd;
  std::uint32_t id = 0;
  int users = 0;  // MRs and QPs on it; guarded by State::mu
};

struct Mr {
  ibv_mr mr;
  Pd* pd = nullptr;
  unsigned access = 0;
  std::uint64_t iova = 0;
};

class Qp;

struct Cqe {
  ibv_wc wc;
  Qp* qp;
  std::uint64_t seq;
};

struct Cq {
  ibv_cq cq;
  common::Mutex mu;
  std::deque<Cqe> entries NIMBRA_GUARDED_BY(mu);
  bool overrun NIMBRA_GUARDED_BY(mu) = false;
  int users = 0;            // QPs using it; guarded by State::mu
};

// One chained work request built through the ibv_qp_ex interface.
struct ExWr {
  ibv_send_wr wr;
  ibv_sge sge;
};

class Qp {
 public:
  ibv_qp_ex qpx;  // first: qpx.qp_base is the handle
  common::Mutex mu;
  Context* ctx = nullptr;
  Pd* pd = nullptr;
  Cq* scq = nullptr;
  Cq* rcq = nullptr;
  ibv_qp_cap cap{};
  int sq_sig_all = 0;
  ibv_qp_attr attr{};  // current attributes; written with mu and State::mu held
  std::uint64_t next_seq NIMBRA_GUARDED_BY(mu) = 1;
  std::atomic<std::uint64_t> retired{0};  // highest sequence whose completion was polled
  std::optional<pid_t> peer NIMBRA_GUARDED_BY(mu);  // responder's process, once found
  std::deque<ExWr> ex NIMBRA_GUARDED_BY(mu);        // ibv_wr_* requests being built
  bool ex_bad = false;
};

struct State {
  common::Mutex mu;
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::set<Context*> contexts NIMBRA_GUARDED_BY(mu);
  std::set<Pd*> pds NIMBRA_GUARDED_BY(mu);
  std::map<std::uint32_t, Mr*> mrs NIMBRA_GUARDED_BY(mu);  // by lkey
  std::set<Cq*> cqs NIMBRA_GUARDED_BY(mu);
  std::map<std::uint32_t, Qp*> qps NIMBRA_GUARDED_BY(mu);  // by QP number
  std::uint32_t next_pd NIMBRA_GUARDED_BY(mu) = 1;
  std::uint32_t next_mr NIMBRA_GUARDED_BY(mu) = 1;
  std::uint32_t next_local_qpn NIMBRA_GUARDED_BY(mu) = 0;  // with NIMBRA_EMU_RDMA_QPN_START
};

State& state();
// The emulated devices (built once from the configuration).
std::vector<Device>& devices();

// Rewrites this process's record from the state; State::mu held.
void publish_locked(State& s) NIMBRA_REQUIRES(s.mu);

// Checks a handle against the live objects; State::mu held.
Context* find_context(State& s, ibv_context* c) NIMBRA_REQUIRES(s.mu);
Qp* find_qp(State& s, ibv_qp* q) NIMBRA_REQUIRES(s.mu);
Pd* find_pd(State& s, ibv_pd* pd) NIMBRA_REQUIRES(s.mu);
Cq* find_cq(State& s, ibv_cq* cq) NIMBRA_REQUIRES(s.mu);

Gid to_gid(const ibv_gid& g);

// The GID a QP sends from (its sgid index on its port).
Gid local_gid(const Qp& qp);

ibv_qp_attr default_qp_attr();

// Fills the ops of a new context (queue_exports.cc).
void fill_queue_ops(Context& ctx);

}  // namespace nimbra::emu::rdma

// Everything else in the library is hidden (-fvisibility=hidden).
#define NIMBRA_EMU_RDMA_EXPORT extern "C" __attribute__((visibility("default")))
