// Completion queues, RC queue pairs with their state machine, and one-sided
// READ and WRITE between the processes of one host.
//
// A work request runs when it is posted: the requester finds the responder's
// process through the rendezvous records, checks the responder QP, the rkey,
// the bounds and the access rights there, and moves the bytes with
// process_vm_readv / process_vm_writev. Its completion goes to the send CQ at
// once, so completions of one QP are in posting order. A failed request moves
// the QP to the error state; later ones complete with IBV_WC_WR_FLUSH_ERR.
// Consecutive requests of one post call towards the same process in the same
// direction are moved by one system call, as a NIC pays no per-request
// system call; when that call moves less than all, they are moved again one
// by one so each gets its own outcome (moving the same bytes twice is
// harmless).
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <variant>
#include <vector>

#include "emu/verbs/control.h"
#include "emu/verbs/objects.h"

using namespace nimbra::emu::rdma;

namespace {

// Sets errno and gives a null pointer of the wanted type, so a verb that returns a pointer can
// fail in one expression. The create verbs also hand it to NIMBRA_EMU_RDMA_VERB as their way to
// report an error.
template <class T>
T* null_with(int error) {
  errno = error;
  return nullptr;
}

// For verbs that return a positive errno value as it is.
int same(int error) { return error; }
// For poll_cq, where a result of zero or more is a count of completions and an error therefore has
// to be negative.
int negative(int error) { return -error; }

// Both casts rely on qpx being at the start of Qp and qp_base at the start of qpx: the handle that
// create_qp_common returns has the address of the Qp itself.
Qp* qp_of(ibv_qp* q) { return reinterpret_cast<Qp*>(q); }
Qp* qp_of(ibv_qp_ex* q) { return reinterpret_cast<Qp*>(q); }

// The names stand in the order of the ibv_qp_state values. ibv_modify_qp passes states taken from
// the caller, so a value outside the table has to give "?" instead of an index past its end.
const char* state_name(int s) {
  static const char* const names[] = {"RESET", "INIT", "RTR", "RTS", "SQD", "SQE", "ERR", "UNKNOWN"};
  return s >= 0 && s <= IBV_QPS_UNKNOWN ? names[s] : "?";
}

// ---- completion queues ----

int poll_cq(ibv_cq* c, int num_entries, ibv_wc* wc) {
  NIMBRA_EMU_RDMA_VERB("ibv_poll_cq", negative);
  // A null wc is accepted with num_entries 0, as the loop below then never writes to it.
  if (num_entries < 0 || (num_entries > 0 && wc == nullptr)) return -EINVAL;
  // While stalled, the queue looks empty to the caller; its entries stay queued for a later poll.
  if (stalled()) return 0;
  Cq* cq = reinterpret_cast<Cq*>(c);
  nimbra::common::MutexLock lock(cq->mu);
  // The flag set by push_completion wins over entries that are still queued: a completion was
  // dropped, so handing out the rest would hide a gap.
  if (cq->overrun) return -EOVERFLOW;
  int n = 0;
  while (n < num_entries && !cq->entries.empty()) {
    // This is a reference into the queue, so pop_front must come after the last use of e.
    // Following e.qp relies on purge_completions having removed a QP's entries before
    // ibv_destroy_qp deletes it.
    const Cqe& e = cq->entries.front();
    wc[n++] = e.wc;
    // Its send queue slot, and those of unsignaled requests before it, are free again.
    std::uint64_t seen = e.qp->retired.load(std::memory_order_relaxed);
    // Raises `retired` to e.seq and never lowers it; a failed exchange reloads `seen` and the test
    // runs again. With retired at 3 and an entry of sequence 7, requests 4 to 7 are freed at once.
    // The atomic lets poll_cq do this without taking Qp::mu.
    while (seen < e.seq &&
           !e.qp->retired.compare_exchange_weak(seen, e.seq, std::memory_order_relaxed)) {
    }
    cq->entries.pop_front();
  }
  return n;
}

int req_notify_cq(ibv_cq*, int) {
  set_detail("completion channels are not emulated");
  return EOPNOTSUPP;
}

// Called with Qp::mu held, so Cq::mu comes after it in the lock order; where State::mu is held as
// well, it is taken between the two. poll_cq takes only Cq::mu of these.
void push_completion(Cq* cq, const Cqe& e) {
  nimbra::common::MutexLock lock(cq->mu);
  // The capacity is exactly the cqe given to ibv_create_cq. An entry that does not fit is dropped,
  // and poll_cq reports the loss from then on.
  if (cq->entries.size() >= static_cast<std::size_t>(cq->cq.cqe)) {
    cq->overrun = true;
    std::fprintf(stderr, "nimbra-emu-rdma: completion queue overrun (%d entries)\n", cq->cq.cqe);
    return;
  }
  cq->entries.push_back(e);
}

// Removes the entries of one QP and keeps the order of the others, as a CQ may be shared. Entries
// hold a plain pointer to their QP, so this has to run before the QP is deleted.
void purge_completions(Cq* cq, const Qp* qp) {
  nimbra::common::MutexLock lock(cq->mu);
  std::erase_if(cq->entries, [qp](const Cqe& e) { return e.qp == qp; });
}

// ---- executing one work request ----

struct Outcome {
  ibv_wc_status status = IBV_WC_SUCCESS;
  // Tells apart failures that share a status, such as a wrong local key and a local range out of
  // bounds, which both complete with IBV_WC_LOC_PROT_ERR.
  std::uint32_t vendor = 0;
  // Becomes byte_len of the completion; failures leave it 0.
  std::uint32_t bytes = 0;
};

Outcome failed(ibv_wc_status status, std::uint32_t vendor) { return Outcome{status, vendor, 0}; }

std::uint32_t local_lid(const Qp& qp) {
  const auto& ports = qp.ctx->device->ports;
  const std::uint32_t port = qp.attr.port_num;
  // Ports are numbered from 1, so port 1 is ports[0]. A port number outside the table gives LID 0.
  return port >= 1 && port <= ports.size() ? ports[port - 1].lid : 0;
}

bool is_ethernet(const Qp& qp) {
  // Any link layer other than InfiniBand counts as Ethernet here; check_values refuses an address
  // vector on a port whose link layer is neither.
  return qp.ctx->device->spec->link_layer != IBV_LINK_LAYER_INFINIBAND;
}

// The QP our destination names, in a process's record.
const QpRecord* match_destination(const Qp& qp, const ProcessRecord& rec) {
  const Gid dgid = to_gid(qp.attr.ah_attr.grh.dgid);
  // The QP number alone does not settle it: with qpn_start configured, each process counts by
  // itself and two of them can own the same number. The port of the candidate QP must therefore
  // also carry the address we send to.
  for (const QpRecord& q : rec.qps) {
    if (q.qpn != qp.attr.dest_qp_num) continue;
    for (const PortRecord& p : rec.ports) {
      if (p.device != q.device || p.port != q.port) continue;
      // RoCE addresses a port by any GID in its table, InfiniBand by its single LID.
      if (is_ethernet(qp) ? std::find(p.gids.begin(), p.gids.end(), dgid) != p.gids.end()
                          : p.lid == qp.attr.ah_attr.dlid) {
        return &q;
      }
    }
  }
  return nullptr;
}

// The responder's record (its QP in it), or nothing (retry exceeded). One
// post call reads it once: `cached` keeps it for the rest of the chain.
const ProcessRecord* find_responder(Qp& qp, std::optional<ProcessRecord>& cached) NIMBRA_REQUIRES(qp.mu) {
  // Nothing is read again within one post call, and the cached record still matches because Qp::mu
  // keeps the destination from changing meanwhile.
  if (cached) return &*cached;
  const std::string& dir = config().dir;
  // The pid found by an earlier post saves the scan over all live records. ibv_modify_qp forgets
  // it when the destination changes or the QP is reset.
  if (qp.peer) {
    cached = read_record(dir, *qp.peer);
    if (cached && match_destination(qp, *cached) != nullptr) return &*cached;
    // A record without our QP must not stay in the cache, or the next request of the chain would
    // take it at the top without a match.
    cached.reset();
    return nullptr;  // that process or its QP is gone
  }
  // The first record that matches wins, and its pid is kept for later posts. The returned pointer
  // refers to the caller's `cached`, so it is valid only as long as that is.
  for (ProcessRecord& rec : live_records(dir)) {
    if (match_destination(qp, rec) != nullptr) {
      qp.peer = rec.pid;
      cached = std::move(rec);
      return &*cached;
    }
  }
  return nullptr;
}

// A request checked on both sides, ready to move: nothing moved yet.
struct Prepared {
  pid_t pid = 0;
  bool is_read = true;
  // Large enough for any request: post_locked limits num_sge to cap.max_send_sge, and
  // create_qp_common limits that to kMaxSge.
  iovec local[kMaxSge];
  // Counts the entries filled in `local`; empty SGEs are left out, so it can be less than num_sge.
  int local_count = 0;
  // One range is enough, since an RDMA request names a single contiguous remote range however many
  // local pieces it has.
  iovec remote{};
  std::uint64_t total = 0;
};

// The checks of one request: its outcome when nothing is to be moved (a
// failure, or no bytes), else what to move.
std::variant<Outcome, Prepared> prepare(Qp& qp, const ibv_send_wr& w, std::optional<ProcessRecord>& cached)
    NIMBRA_REQUIRES(qp.mu) {
  // Summed in 64 bits, so several 32-bit lengths cannot wrap around and pass the size check.
  std::uint64_t total = 0;
  for (int i = 0; i < w.num_sge; ++i) total += w.sg_list[i].length;
  if (total > kMaxMsgSize) return failed(IBV_WC_LOC_LEN_ERR, kVendorLength);
  // SEND and both operations with immediate data are well-formed for post_locked but need a posted
  // receive at the responder. post_recv accepts none, so they end as if the receiver-not-ready
  // retries had run out.
  if (w.opcode != IBV_WR_RDMA_READ && w.opcode != IBV_WR_RDMA_WRITE) {
    return failed(IBV_WC_RNR_RETRY_EXC_ERR, kVendorNoReceive);  // nothing receives
  }
  const bool is_read = w.opcode == IBV_WR_RDMA_READ;
  // The inline flag has a meaning only for data that leaves this process; on a READ it is ignored
  // and the lkey is checked as usual.
  const bool inline_data = !is_read && (w.send_flags & IBV_SEND_INLINE) != 0;

  Prepared p;
  p.is_read = is_read;
  iovec* local = p.local;
  int& local_count = p.local_count;
  {
    State& s = state();
    // Held only while the memory regions are looked up, and released before find_responder reads
    // records.
    nimbra::common::MutexLock lock(s.mu);
    for (int i = 0; i < w.num_sge; ++i) {
      const ibv_sge& sge = w.sg_list[i];
      // An empty SGE is skipped before its key is looked at, so its lkey may be anything.
      if (sge.length == 0) continue;
      if (inline_data) {
        // Inline data needs no registered memory, so the address is used as given and the lkey is
        // not read. The bytes are moved before the post call returns, which lets the caller reuse
        // the buffer right after it.
        local[local_count++] = iovec{reinterpret_cast<void*>(sge.addr), sge.length};
        continue;
      }
      auto it = s.mrs.find(sge.lkey);
      // A key is valid only within the protection domain of the QP.
      if (it == s.mrs.end() || it->second->pd != qp.pd) {
        return failed(IBV_WC_LOC_PROT_ERR, kVendorLocalKey);
      }
      const Mr& mr = *it->second;
      // Compares offsets instead of end addresses, so nothing can wrap around. With iova 0x1000
      // and length 0x100, an SGE at 0x10F0 of 0x20 bytes has offset 0xF0 and only 0x10 bytes left,
      // so it fails.
      if (sge.addr < mr.iova || sge.addr - mr.iova > mr.mr.length ||
          sge.length > mr.mr.length - (sge.addr - mr.iova)) {
        return failed(IBV_WC_LOC_PROT_ERR, kVendorLocalBounds);
      }
      // A READ stores into local memory and needs the right to write there; a WRITE only reads
      // local memory and needs no local right.
      if (is_read && (mr.access & IBV_ACCESS_LOCAL_WRITE) == 0) {
        return failed(IBV_WC_LOC_PROT_ERR, kVendorLocalAccess);
      }
      // SGE addresses are in the region's iova space, which may differ from its real address, so
      // the offset is applied to mr.addr.
      local[local_count++] = iovec{
          static_cast<char*>(mr.mr.addr) + (sge.addr - mr.iova), sge.length};
    }
  }

  // Everything local has been checked by now, so a bad lkey is reported as a local error even when
  // the peer is gone.
  const ProcessRecord* responder = find_responder(qp, cached);
  if (responder == nullptr) return failed(IBV_WC_RETRY_EXC_ERR, kVendorPeerGone);
  // Not null: find_responder only returns a record in which this same match succeeded.
  const QpRecord& rq = *match_destination(qp, *responder);
  // The connection must hold in both directions: the responder QP has to name our QP number and
  // our port's address as its own destination.
  const bool connected_back =
      rq.dest_qpn == qp.qpx.qp_base.qp_num &&
      (is_ethernet(qp) ? rq.dgid == local_gid(qp) : rq.dlid == local_lid(qp));
  // RTR is enough for a responder, as it only has to receive. A QP in any other state, or
  // connected to someone else, would not answer, hence the retry error.
  if ((rq.state != IBV_QPS_RTR && rq.state != IBV_QPS_RTS) || !connected_back) {
    return failed(IBV_WC_RETRY_EXC_ERR, kVendorPeerNotReady);
  }
  // Compares the starting values both sides configured with ibv_modify_qp; sq_psn is not advanced
  // as requests run, so the test gives the same answer for the first request and for later ones.
  if (rq.rq_psn != qp.attr.sq_psn) return failed(IBV_WC_RETRY_EXC_ERR, kVendorPsn);
  // A request without bytes still needs a working connection but succeeds before the rkey is
  // looked at, so its rkey and remote address may be anything.
  if (total == 0) return Outcome{};

  const std::uint32_t rkey = w.wr.rdma.rkey;
  const std::uint64_t raddr = w.wr.rdma.remote_addr;
  const MrRecord* mr = nullptr;
  for (const MrRecord& m : responder->mrs) {
    // The key must belong to the protection domain of the responder's QP, not just to its process.
    if (m.rkey == rkey && m.pd == rq.pd) mr = &m;
  }
  if (mr == nullptr) return failed(IBV_WC_REM_ACCESS_ERR, kVendorRemoteKey);
  // The same overflow-free test as for local ranges, on the whole message. With 4096 bytes at iova
  // 0, a request of 200 bytes at 4000 has 96 left and fails.
  if (raddr < mr->iova || raddr - mr->iova > mr->len || total > mr->len - (raddr - mr->iova)) {
    return failed(IBV_WC_REM_ACCESS_ERR, kVendorRemoteBounds);
  }
  const unsigned need = is_read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE;
  // The region and the responder QP must each grant the right; one of them alone is not enough.
  if ((mr->access & need) == 0 || (rq.access & need) == 0) {
    return failed(IBV_WC_REM_ACCESS_ERR, kVendorRemoteAccess);
  }
  // This address is valid only in the responder's process. It is passed to the kernel together
  // with p.pid and must never be dereferenced here.
  p.remote = iovec{reinterpret_cast<void*>(mr->addr + (raddr - mr->iova)), total};
  p.pid = responder->pid;
  p.total = total;
  return p;
}

// The kernel walks both lists as one run of bytes each, so they need equal totals but not equal
// pieces. It can return fewer bytes than asked, or -1 with errno, and takes at most IOV_MAX
// entries per list.
ssize_t move_bytes(pid_t pid, bool is_read, const iovec* local, std::size_t local_count, const iovec* remote,
                   std::size_t remote_count) {
  return is_read ? ::process_vm_readv(pid, local, local_count, remote, remote_count, 0)
                 : ::process_vm_writev(pid, local, local_count, remote, remote_count, 0);
}

// Moves one prepared request's bytes.
Outcome move_one(const Prepared& p) {
  const ssize_t moved = move_bytes(p.pid, p.is_read, p.local, static_cast<std::size_t>(p.local_count), &p.remote, 1);
  if (moved == static_cast<ssize_t>(p.total)) {
    return Outcome{IBV_WC_SUCCESS, 0, static_cast<std::uint32_t>(p.total)};
  }
  // A short move sets no errno, so it is treated as EFAULT: part of the range was not accessible.
  const int error = moved < 0 ? errno : EFAULT;
  // The process ended after its record was read. The outcome is the same as when find_responder
  // does not find it.
  if (error == ESRCH) return failed(IBV_WC_RETRY_EXC_ERR, kVendorPeerGone);
  // The kernel refused access to the other process. The completion looks the same as for unmapped
  // memory, so this message is what tells the two apart.
  if (error == EPERM) {
    std::fprintf(stderr, "nimbra-emu-rdma: may not access the memory of process %d: %s\n",
                 static_cast<int>(p.pid), std::strerror(error));
  }
  return failed(IBV_WC_REM_ACCESS_ERR, kVendorRemoteMemory);
}

ibv_wc_opcode wc_opcode(ibv_wr_opcode op) {
  switch (op) {
    case IBV_WR_RDMA_READ: return IBV_WC_RDMA_READ;
    case IBV_WR_SEND:
    case IBV_WR_SEND_WITH_IMM: return IBV_WC_SEND;
    // Covers WRITE with and without immediate data; post_locked has already refused unknown
    // opcodes.
    default: return IBV_WC_RDMA_WRITE;
  }
}

// Takes State::mu itself, so the caller must hold Qp::mu but not State::mu. Publishing the new
// state lets other processes see it: their requests towards this QP then fail in prepare.
void enter_error_state(Qp& qp) NIMBRA_REQUIRES(qp.mu) {
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  qp.attr.qp_state = IBV_QPS_ERR;
  // The state is kept twice, in our attributes and in the public handle that applications can
  // read; both must change together.
  qp.qpx.qp_base.state = IBV_QPS_ERR;
  publish_locked(s);
}

// Prepared requests of one chain waiting to be moved together.
struct PendingRequest {
  // Built when the request is posted, with its sequence number and wr_id; settle fills in the
  // result later.
  Cqe e;
  bool signaled = false;
  Prepared p;
};
// `local` and `remote` are the ranges of all items, joined in posting order, so both lists
// describe the same run of bytes. The items keep their own ranges as well, for moving them one by
// one.
struct MoveGroup {
  std::vector<PendingRequest> items;
  std::vector<iovec> local;
  std::vector<iovec> remote;

  // One system call has one target process, one direction and at most IOV_MAX entries per list.
  // With the Linux limit of 1024, a group holding 1020 local ranges does not take a request with 5
  // more. An empty group takes any request, as one alone has at most kMaxSge ranges.
  bool takes(const Prepared& p) const {
    if (items.empty()) return true;
    const Prepared& first = items.front().p;
    return first.pid == p.pid && first.is_read == p.is_read && remote.size() < IOV_MAX &&
           local.size() + static_cast<std::size_t>(p.local_count) <= IOV_MAX;
  }
  // The caller must have asked takes() first or have just flushed the group; nothing is checked
  // here.
  void add(const Cqe& e, bool signaled, const Prepared& p) {
    items.push_back(PendingRequest{e, signaled, p});
    local.insert(local.end(), p.local, p.local + p.local_count);
    remote.push_back(p.remote);
  }
};

// Gives a request its outcome and its completion (when signaled or failed);
// a failure moves the QP to the error state.
void settle(Qp& qp, Cqe& e, bool signaled, const Outcome& o) NIMBRA_REQUIRES(qp.mu) {
  e.wc.status = o.status;
  e.wc.vendor_err = o.vendor;
  e.wc.byte_len = o.bytes;
  // The state changes before the completion is queued, so a thread that polls the failure already
  // finds the QP in the error state.
  if (o.status != IBV_WC_SUCCESS) enter_error_state(qp);
  // A failure is reported even for an unsignaled request. An unsignaled success leaves no entry,
  // and its send queue slot is freed when a later completion of the QP is polled.
  if (signaled || e.wc.status != IBV_WC_SUCCESS) push_completion(qp.scq, e);
}

// Moves the group's bytes and settles its requests in order.
void flush_group(Qp& qp, MoveGroup& g) NIMBRA_REQUIRES(qp.mu) {
  if (g.items.empty()) return;
  std::uint64_t total = 0;
  for (const PendingRequest& r : g.items) total += r.p.total;
  const Prepared& first = g.items.front().p;
  // A single request skips the joint call and goes straight to move_one, as there is nothing to
  // save. A short count or an error of the joint call leads to the same fallback.
  const bool all_moved = g.items.size() > 1 &&
                         move_bytes(first.pid, first.is_read, g.local.data(), g.local.size(), g.remote.data(),
                                    g.remote.size()) == static_cast<ssize_t>(total);
  // In the fallback the first failure puts the QP in the error state, and the requests after it
  // are flushed. If the second of three fails, they complete with success, the error of the
  // second, and IBV_WC_WR_FLUSH_ERR.
  for (PendingRequest& r : g.items) {
    if (all_moved) {
      settle(qp, r.e, r.signaled, Outcome{IBV_WC_SUCCESS, 0, static_cast<std::uint32_t>(r.p.total)});
    } else if (qp.attr.qp_state != IBV_QPS_RTS) {
      settle(qp, r.e, r.signaled, Outcome{IBV_WC_WR_FLUSH_ERR, 0, 0});
    } else {
      settle(qp, r.e, r.signaled, move_one(r.p));
    }
  }
  g.items.clear();
  g.local.clear();
  g.remote.clear();
}

// Posts a chain; Qp::mu held.
int post_locked(Qp& qp, ibv_send_wr* wr, ibv_send_wr** bad) NIMBRA_REQUIRES(qp.mu) {
  const int qstate = qp.attr.qp_state;
  // In ERR and SQE a post is accepted and each request completes as flushed, so the application
  // still gets its wr_ids back. In the remaining states the whole chain is refused and nothing
  // completes.
  if (qstate != IBV_QPS_RTS && qstate != IBV_QPS_ERR && qstate != IBV_QPS_SQE) {
    *bad = wr;
    return fail(EINVAL, "ibv_post_send: QP {} is in {}", qp.qpx.qp_base.qp_num, state_name(qstate));
  }
  // Lives for this call only, so the next post reads the responder's record afresh and sees
  // changes in its state or keys.
  std::optional<ProcessRecord> responder;
  MoveGroup group;
  for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
    const bool known = w->opcode == IBV_WR_RDMA_READ || w->opcode == IBV_WR_RDMA_WRITE ||
                       w->opcode == IBV_WR_RDMA_WRITE_WITH_IMM || w->opcode == IBV_WR_SEND ||
                       w->opcode == IBV_WR_SEND_WITH_IMM;
    // The sign is checked before the cast; a negative count would otherwise become a large
    // unsigned one.
    const bool sges_ok = w->num_sge >= 0 &&
                         static_cast<std::uint32_t>(w->num_sge) <= qp.cap.max_send_sge &&
                         (w->num_sge == 0 || w->sg_list != nullptr);
    std::uint64_t inline_bytes = 0;
    // sges_ok in the loop condition keeps a null or overlong list from being read.
    for (int i = 0; sges_ok && i < w->num_sge; ++i) inline_bytes += w->sg_list[i].length;
    if (!known || !sges_ok ||
        ((w->send_flags & IBV_SEND_INLINE) != 0 && inline_bytes > qp.cap.max_inline_data)) {
      // The requests before this one were accepted, so they are moved and completed before the
      // call returns. `bad` names the first request that was not posted.
      flush_group(qp, group);
      *bad = w;
      return fail(EINVAL, "ibv_post_send: malformed work request (opcode {}, {} SGEs)",
                  static_cast<int>(w->opcode), w->num_sge);
    }
    // Counts the sequence numbers handed out but not yet retired by poll_cq. With next_seq 6 and
    // retired 2, requests 3, 4 and 5 are outstanding. A long run of unsignaled requests therefore
    // fills the queue even though their bytes have been moved.
    const std::uint64_t outstanding =
        qp.next_seq - 1 - qp.retired.load(std::memory_order_relaxed);
    if (outstanding >= qp.cap.max_send_wr) {
      flush_group(qp, group);
      *bad = w;
      return fail(ENOMEM, "ibv_post_send: send queue of QP {} is full ({} requests)",
                  qp.qpx.qp_base.qp_num, qp.cap.max_send_wr);
    }
    Cqe e{};
    e.qp = &qp;
    // Taken only after the checks above, so a refused request uses up neither a number nor a slot.
    e.seq = qp.next_seq++;
    e.wc.wr_id = w->wr_id;
    e.wc.opcode = wc_opcode(w->opcode);
    e.wc.qp_num = qp.qpx.qp_base.qp_num;
    const bool signaled = qp.sq_sig_all != 0 || (w->send_flags & IBV_SEND_SIGNALED) != 0;
    // Requests in the group are checked but not moved: the QP is in RTS
    // until the group is flushed.
    if (qp.attr.qp_state != IBV_QPS_RTS) {
      flush_group(qp, group);
      settle(qp, e, signaled, Outcome{IBV_WC_WR_FLUSH_ERR, 0, 0});
      continue;
    }
    // An injected fault takes the place of this request's own checks. The group goes first to keep
    // completions in order, and if that flush fails, this request is flushed like any other behind
    // a failure.
    if (auto fault = next_work_request()) {
      flush_group(qp, group);
      settle(qp, e, signaled, qp.attr.qp_state != IBV_QPS_RTS ? Outcome{IBV_WC_WR_FLUSH_ERR, 0, 0}
                                                               : failed(fault->status, fault->vendor_err));
      continue;
    }
    std::variant<Outcome, Prepared> checked = prepare(qp, *w, responder);
    // The usual path: the request joins the group and completes when the group is flushed.
    if (Prepared* p = std::get_if<Prepared>(&checked); p != nullptr && group.takes(*p)) {
      group.add(e, signaled, *p);
      continue;
    }
    // Either the request does not fit the group or its outcome is already known. Requests before
    // it have to complete first in both cases.
    flush_group(qp, group);
    // The flush may have failed and changed the state. The result of prepare no longer counts
    // then, as a request behind a failed one must not move bytes.
    if (qp.attr.qp_state != IBV_QPS_RTS) {
      settle(qp, e, signaled, Outcome{IBV_WC_WR_FLUSH_ERR, 0, 0});
    } else if (Prepared* p = std::get_if<Prepared>(&checked)) {
      // Starts a new group. For two WRITEs and then a READ to one process, the WRITEs are moved by
      // one call here and the READ waits for what follows it.
      group.add(e, signaled, *p);
    } else {
      settle(qp, e, signaled, std::get<Outcome>(checked));
    }
  }
  // Nothing may stay pending after the return: the caller can then reuse its inline buffers, and
  // Qp::mu is about to be released.
  flush_group(qp, group);
  // Zero means the chain was accepted. Requests that failed while running show up only as
  // completions.
  return 0;
}

int post_send(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad) {
  // Gives the code below a place to write to when the caller passes no `bad`.
  ibv_send_wr* ignored = nullptr;
  if (bad == nullptr) bad = &ignored;
  *bad = nullptr;
  // An injected fault refuses the whole chain before anything is looked at, so `bad` is its first
  // request.
  if (auto fault = count_call("ibv_post_send")) {
    set_detail("ibv_post_send: injected fault");
    *bad = wr;
    return *fault;
  }
  if (q == nullptr) return EINVAL;
  Qp& qp = *qp_of(q);
  nimbra::common::MutexLock lock(qp.mu);
  return post_locked(qp, wr, bad);
}

int post_recv(ibv_qp*, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  if (bad != nullptr) *bad = wr;
  set_detail("receive queues are not emulated");
  return EOPNOTSUPP;
}

// ---- the ibv_wr_* interface: requests are gathered, then posted as one chain ----
// ex_start takes the QP's mutex and ex_complete or ex_abort releases it; the
// calls between run under it (assert_held tells the analysis so).

ExWr* begin_ex(ibv_qp_ex* q, ibv_wr_opcode op) {
  Qp& qp = *qp_of(q);
  qp.mu.assert_held();
  ExWr& e = qp.ex.emplace_back();
  // Leaves num_sge at 0, so a request that gets no setter call is posted without data.
  std::memset(&e, 0, sizeof(e));
  // wr_id and wr_flags are copied at this moment, so the application has to set them on the handle
  // before it calls the operation.
  e.wr.wr_id = q->wr_id;
  e.wr.send_flags = q->wr_flags;
  e.wr.opcode = op;
  return &e;
}

void ex_rdma_read(ibv_qp_ex* q, std::uint32_t rkey, std::uint64_t addr) {
  ExWr* e = begin_ex(q, IBV_WR_RDMA_READ);
  e->wr.wr.rdma.rkey = rkey;
  e->wr.wr.rdma.remote_addr = addr;
}
void ex_rdma_write(ibv_qp_ex* q, std::uint32_t rkey, std::uint64_t addr) {
  ExWr* e = begin_ex(q, IBV_WR_RDMA_WRITE);
  e->wr.wr.rdma.rkey = rkey;
  e->wr.wr.rdma.remote_addr = addr;
}
// Gathered like any other request. prepare then fails it, as it does a SEND, because there is no
// receive to take the immediate data.
void ex_rdma_write_imm(ibv_qp_ex* q, std::uint32_t rkey, std::uint64_t addr, __be32 imm) {
  ExWr* e = begin_ex(q, IBV_WR_RDMA_WRITE_WITH_IMM);
  e->wr.wr.rdma.rkey = rkey;
  e->wr.wr.rdma.remote_addr = addr;
  e->wr.imm_data = imm;
}
void ex_send(ibv_qp_ex* q) { begin_ex(q, IBV_WR_SEND); }
void ex_send_imm(ibv_qp_ex* q, __be32 imm) { begin_ex(q, IBV_WR_SEND_WITH_IMM)->wr.imm_data = imm; }

// Applies to the request begun last, and a second call for it replaces the first. A setter before
// any request spoils the chain, which ex_complete reports, as the setter itself returns nothing.
void ex_set_sge(ibv_qp_ex* q, std::uint32_t lkey, std::uint64_t addr, std::uint32_t length) {
  Qp& qp = *qp_of(q);
  qp.mu.assert_held();
  if (qp.ex.empty()) {
    qp.ex_bad = true;
    return;
  }
  ExWr& e = qp.ex.back();
  e.sge = ibv_sge{addr, length, lkey};
  e.wr.num_sge = 1;
}
void ex_set_sge_list(ibv_qp_ex* q, std::size_t n, const ibv_sge* list) {
  if (n == 1) {
    ex_set_sge(q, list[0].lkey, list[0].addr, list[0].length);
  } else {
    qp_of(q)->ex_bad = true;  // one SGE per request through this interface
  }
}
void ex_set_inline(ibv_qp_ex* q, void* addr, std::size_t length) {
  Qp& qp = *qp_of(q);
  qp.mu.assert_held();
  // ibv_sge holds the length in 32 bits; a longer one would be cut down silently by the cast
  // below.
  if (qp.ex.empty() || length > 0xFFFFFFFF) {
    qp.ex_bad = true;
    return;
  }
  ExWr& e = qp.ex.back();
  // Only the address is kept. The bytes are read when ex_complete posts the chain, so the buffer
  // must stay unchanged until then.
  e.sge = ibv_sge{reinterpret_cast<std::uintptr_t>(addr), static_cast<std::uint32_t>(length), 0};
  e.wr.num_sge = 1;
  e.wr.send_flags |= IBV_SEND_INLINE;
}

// The lock outlives this function, which the thread safety analysis cannot follow, so it is
// switched off here. Another thread that calls wr_start, ibv_post_send or ibv_modify_qp on this QP
// waits until the chain is completed or aborted.
void ex_start(ibv_qp_ex* q) NIMBRA_NO_THREAD_SAFETY_ANALYSIS {
  Qp& qp = *qp_of(q);
  qp.mu.lock();  // until wr_complete or wr_abort, as a provider's send lock
  qp.ex.clear();
  qp.ex_bad = false;
}
int ex_complete(ibv_qp_ex* q) {
  Qp& qp = *qp_of(q);
  qp.mu.assert_held();
  int rc = EINVAL;
  // One bad call refuses the chain as a whole: nothing of it is posted.
  if (!qp.ex_bad) {
    for (std::size_t i = 0; i < qp.ex.size(); ++i) {
      ExWr& e = qp.ex[i];
      // The pointers are set only now that no request can be added, so growth of qp.ex cannot
      // leave them pointing to old places.
      e.wr.sg_list = &e.sge;
      e.wr.next = i + 1 < qp.ex.size() ? &qp.ex[i + 1].wr : nullptr;
    }
    ibv_send_wr* bad = nullptr;
    // An empty chain succeeds. `bad` goes no further, as this interface cannot name the refused
    // request; those before it have been posted all the same.
    rc = qp.ex.empty() ? 0 : post_locked(qp, &qp.ex.front().wr, &bad);
  } else {
    set_detail("ibv_wr_*: an unsupported operation or a setter without a request");
  }
  qp.ex.clear();
  qp.mu.unlock();
  return rc;
}
// Drops the gathered requests. They have no sequence numbers yet and have moved nothing, so there
// is nothing else to undo.
void ex_abort(ibv_qp_ex* q) {
  Qp& qp = *qp_of(q);
  qp.mu.assert_held();
  qp.ex.clear();
  qp.mu.unlock();
}

// Operations the emulator does not offer make the gathered chain fail.
void ex_unsupported_atomic(ibv_qp_ex* q, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) { qp_of(q)->ex_bad = true; }
void ex_unsupported_fadd(ibv_qp_ex* q, std::uint32_t, std::uint64_t, std::uint64_t) { qp_of(q)->ex_bad = true; }
void ex_unsupported_bind(ibv_qp_ex* q, ibv_mw*, std::uint32_t, const ibv_mw_bind_info*) { qp_of(q)->ex_bad = true; }
void ex_unsupported_key(ibv_qp_ex* q, std::uint32_t) { qp_of(q)->ex_bad = true; }
void ex_unsupported_tso(ibv_qp_ex* q, void*, std::uint16_t, std::uint16_t) { qp_of(q)->ex_bad = true; }
void ex_unsupported_ud(ibv_qp_ex* q, ibv_ah*, std::uint32_t, std::uint32_t) { qp_of(q)->ex_bad = true; }
void ex_unsupported_inline_list(ibv_qp_ex* q, std::size_t, const ibv_data_buf*) { qp_of(q)->ex_bad = true; }
void ex_unsupported_atomic_write(ibv_qp_ex* q, std::uint32_t, std::uint64_t, const void*) { qp_of(q)->ex_bad = true; }

// Operations that are not offered get a function that marks the chain as bad, so calling one makes
// wr_complete fail rather than jumping through a null pointer.
void fill_qp_ex(ibv_qp_ex& x) {
  x.wr_atomic_cmp_swp = ex_unsupported_atomic;
  x.wr_atomic_fetch_add = ex_unsupported_fadd;
  x.wr_bind_mw = ex_unsupported_bind;
  x.wr_local_inv = ex_unsupported_key;
  x.wr_rdma_read = ex_rdma_read;
  x.wr_rdma_write = ex_rdma_write;
  x.wr_rdma_write_imm = ex_rdma_write_imm;
  x.wr_send = ex_send;
  x.wr_send_imm = ex_send_imm;
  x.wr_send_inv = ex_unsupported_key;
  x.wr_send_tso = ex_unsupported_tso;
  x.wr_set_ud_addr = ex_unsupported_ud;
  x.wr_set_xrc_srqn = ex_unsupported_key;
  x.wr_set_inline_data = ex_set_inline;
  x.wr_set_inline_data_list = ex_unsupported_inline_list;
  x.wr_set_sge = ex_set_sge;
  x.wr_set_sge_list = ex_set_sge_list;
  x.wr_start = ex_start;
  x.wr_complete = ex_complete;
  x.wr_abort = ex_abort;
  x.wr_atomic_write = ex_unsupported_atomic_write;
}

// ---- queue pairs ----

constexpr std::uint64_t kSupportedSendOps =
    IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM | IBV_QP_EX_WITH_SEND |
    IBV_QP_EX_WITH_SEND_WITH_IMM | IBV_QP_EX_WITH_RDMA_READ;

ibv_qp* create_qp_common(ibv_context* context, ibv_qp_init_attr_ex* init) {
  State& s = state();
  // Held until the end, so the PD and CQs found below cannot be destroyed before their user counts
  // go up.
  nimbra::common::MutexLock lock(s.mu);
  Context* ctx = find_context(s, context);
  Pd* pd = find_pd(s, init->pd);
  Cq* scq = find_cq(s, init->send_cq);
  Cq* rcq = find_cq(s, init->recv_cq);
  if (ctx == nullptr || pd == nullptr || pd->pd.context != context || scq == nullptr ||
      rcq == nullptr || scq->cq.context != context || rcq->cq.context != context) {
    set_detail("ibv_create_qp: PD and both CQs must be live objects of the context");
    return null_with<ibv_qp>(EINVAL);
  }
  if (init->qp_type != IBV_QPT_RC || init->srq != nullptr) {
    set_detail("ibv_create_qp: only RC QPs without SRQ are emulated");
    return null_with<ibv_qp>(EOPNOTSUPP);
  }
  const ibv_qp_cap& cap = init->cap;
  // The limit on max_send_sge also protects Prepared::local, which has room for kMaxSge ranges.
  if (cap.max_send_wr > kMaxQpWr || cap.max_recv_wr > kMaxQpWr || cap.max_send_sge > kMaxSge ||
      cap.max_recv_sge > kMaxSge || cap.max_inline_data > kMaxInline) {
    set_detail(fmt::format("ibv_create_qp: capabilities beyond the device's ({} WRs, {} SGEs, {} inline bytes)",
                           kMaxQpWr, kMaxSge, kMaxInline));
    return null_with<ibv_qp>(EINVAL);
  }
  std::uint32_t qpn = 0;
  if (config().qpn_start) {
    // Gives predictable numbers: with a start of 0x100 the QPs get 0x100, 0x101 and so on. The
    // counter does not go back when a QP is destroyed. Numbers must fit in 24 bits.
    qpn = *config().qpn_start + s.next_local_qpn++;
    if (qpn > 0xFFFFFF || s.qps.contains(qpn)) return null_with<ibv_qp>(ENOSPC);
  } else {
    // Without a configured start, the number comes from a counter in the rendezvous directory,
    // which the processes using that directory share.
    auto next = next_host_qpn(config().dir);
    if (!next) {
      set_detail(fmt::format("ibv_create_qp: QP number counter in {}: {}", config().dir,
                             std::strerror(errno)));
      return nullptr;
    }
    qpn = *next;
  }
  auto* qp = new (std::nothrow) Qp();
  if (qp == nullptr) return null_with<ibv_qp>(ENOMEM);
  // Clears the public C struct only; the other members were set up by the constructor. It has to
  // come before fill_qp_ex, whose function pointers it would wipe out.
  std::memset(&qp->qpx, 0, sizeof(qp->qpx));
  ibv_qp& base = qp->qpx.qp_base;
  base.context = context;
  base.qp_context = init->qp_context;
  base.pd = init->pd;
  base.send_cq = init->send_cq;
  base.recv_cq = init->recv_cq;
  base.handle = qpn;
  base.qp_num = qpn;
  base.state = IBV_QPS_RESET;
  base.qp_type = IBV_QPT_RC;
  // These two belong to the public struct. The code here locks Qp::mu instead.
  pthread_mutex_init(&base.mutex, nullptr);
  pthread_cond_init(&base.cond, nullptr);
  fill_qp_ex(qp->qpx);
  qp->ctx = ctx;
  qp->pd = pd;
  qp->scq = scq;
  qp->rcq = rcq;
  qp->cap = cap;
  qp->sq_sig_all = init->sq_sig_all;
  qp->attr = default_qp_attr();
  // The counts keep ibv_destroy_cq from removing a CQ in use. A QP with one CQ for both directions
  // counts twice on it, and ibv_destroy_qp takes both off again.
  ++pd->users;
  ++scq->users;
  ++rcq->users;
  // Registered and published last, when every field is set, since publishing shows the QP to other
  // processes.
  s.qps[qpn] = qp;
  live_add(Live::kQp, 1);
  publish_locked(s);
  return &base;
}

ibv_qp* create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* init) {
  NIMBRA_EMU_RDMA_VERB("ibv_create_qp", null_with<ibv_qp>);
  if (init == nullptr || (init->comp_mask & IBV_QP_INIT_ATTR_PD) == 0) return null_with<ibv_qp>(EINVAL);
  // Unknown extensions are refused instead of ignored, so an application does not go on believing
  // it got a feature it asked for.
  if ((init->comp_mask & ~std::uint32_t{IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS}) != 0 ||
      ((init->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) != 0 &&
       (init->send_ops_flags & ~kSupportedSendOps) != 0)) {
    set_detail("ibv_create_qp_ex: only a PD and RDMA/SEND operations are emulated");
    return null_with<ibv_qp>(EOPNOTSUPP);
  }
  return create_qp_common(context, init);
}

// ---- the state machine ----

struct Transition {
  // Attributes the mask must contain for this step.
  int required;
  // Attributes the mask may also contain; anything else is refused.
  int optional;
};

// Accepted in the mask of every step, even one that does not list them.
constexpr int kAlways = IBV_QP_STATE | IBV_QP_CUR_STATE;

// Gives the attribute rules of a step, or nothing when the step is not allowed, such as INIT
// straight to RTS. RESET and ERR can be reached from every state, but with no attributes besides
// the state.
std::optional<Transition> transition(int from, int to) {
  if (to == IBV_QPS_RESET || to == IBV_QPS_ERR) return Transition{IBV_QP_STATE, 0};
  if (from == IBV_QPS_RESET && to == IBV_QPS_INIT) {
    return Transition{IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS, 0};
  }
  // A call without IBV_QP_STATE stays in its state, so nothing is required here or for RTS to RTS.
  // RTR has no such entry, so its attributes cannot be changed while staying in it.
  if (from == IBV_QPS_INIT && to == IBV_QPS_INIT) {
    return Transition{0, IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS};
  }
  if (from == IBV_QPS_INIT && to == IBV_QPS_RTR) {
    return Transition{IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                          IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER,
                      IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX};
  }
  if (from == IBV_QPS_RTR && to == IBV_QPS_RTS) {
    return Transition{IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                          IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC,
                      IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER | IBV_QP_ALT_PATH |
                          IBV_QP_PATH_MIG_STATE};
  }
  if (from == IBV_QPS_RTS && to == IBV_QPS_RTS) {
    return Transition{0, IBV_QP_ACCESS_FLAGS | IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE |
                             IBV_QP_MIN_RNR_TIMER};
  }
  return std::nullopt;
}

// Checks the values of the attributes in `mask`; an errno and the detail.
int check_values(const Qp& qp, const ibv_qp_attr& a, int mask) {
  const Device& d = *qp.ctx->device;
  // The port being set by this call, else the one set earlier; the MTU and address vector checks
  // below depend on it.
  const std::uint32_t port = (mask & IBV_QP_PORT) ? a.port_num : qp.attr.port_num;
  if ((mask & IBV_QP_PORT) && (a.port_num == 0 || a.port_num > d.ports.size())) {
    return fail(EINVAL, "ibv_modify_qp: no port {} on {}", a.port_num, d.spec->name);
  }
  if ((mask & IBV_QP_PKEY_INDEX) && a.pkey_index != 0) {
    return fail(EINVAL, "ibv_modify_qp: pkey index {} beyond the table of 1", a.pkey_index);
  }
  if ((mask & IBV_QP_ACCESS_FLAGS) &&
      (a.qp_access_flags & ~unsigned{IBV_ACCESS_LOCAL_WRITE | kQpAccess}) != 0) {
    return fail(EINVAL, "ibv_modify_qp: access flags {:#x}", a.qp_access_flags);
  }
  if (mask & IBV_QP_PATH_MTU) {
    // The ibv_mtu values rise with the size, so they can be compared directly.
    if (a.path_mtu < IBV_MTU_256 || a.path_mtu > IBV_MTU_4096 ||
        (port >= 1 && port <= d.ports.size() && a.path_mtu > d.spec->mtu)) {
      return fail(EINVAL, "ibv_modify_qp: path MTU {} beyond the port's active MTU {}",
                  static_cast<int>(a.path_mtu), static_cast<int>(d.spec->mtu));
    }
  }
  if ((mask & IBV_QP_DEST_QPN) && a.dest_qp_num > 0xFFFFFF) return fail(EINVAL, "ibv_modify_qp: dest QPN beyond 24 bits");
  if ((mask & IBV_QP_RQ_PSN) && a.rq_psn > 0xFFFFFF) return fail(EINVAL, "ibv_modify_qp: rq_psn beyond 24 bits");
  if ((mask & IBV_QP_SQ_PSN) && a.sq_psn > 0xFFFFFF) return fail(EINVAL, "ibv_modify_qp: sq_psn beyond 24 bits");
  if ((mask & IBV_QP_MAX_DEST_RD_ATOMIC) && a.max_dest_rd_atomic > kMaxRdAtomic) return fail(EINVAL, "ibv_modify_qp: max_dest_rd_atomic {} > {}", a.max_dest_rd_atomic, kMaxRdAtomic);
  if ((mask & IBV_QP_MAX_QP_RD_ATOMIC) && a.max_rd_atomic > kMaxRdAtomic) return fail(EINVAL, "ibv_modify_qp: max_rd_atomic {} > {}", a.max_rd_atomic, kMaxRdAtomic);
  // The limits of 31 here and 7 below are the largest values of 5-bit and 3-bit fields.
  if ((mask & IBV_QP_MIN_RNR_TIMER) && a.min_rnr_timer > 31) return fail(EINVAL, "ibv_modify_qp: min_rnr_timer > 31");
  if ((mask & IBV_QP_TIMEOUT) && a.timeout > 31) return fail(EINVAL, "ibv_modify_qp: timeout > 31");
  if ((mask & IBV_QP_RETRY_CNT) && a.retry_cnt > 7) return fail(EINVAL, "ibv_modify_qp: retry_cnt > 7");
  if ((mask & IBV_QP_RNR_RETRY) && a.rnr_retry > 7) return fail(EINVAL, "ibv_modify_qp: rnr_retry > 7");
  if (mask & IBV_QP_AV) {
    const ibv_ah_attr& ah = a.ah_attr;
    // Port 0 in the address vector is taken as the QP's own port.
    if (ah.port_num != 0 && ah.port_num != port) {
      return fail(EINVAL, "ibv_modify_qp: address vector port {} is not the QP's port {}", ah.port_num, port);
    }
    switch (d.spec->link_layer) {
      case IBV_LINK_LAYER_INFINIBAND:
        if (ah.dlid == 0) return fail(EINVAL, "ibv_modify_qp: InfiniBand address vector without a LID");
        break;
      case IBV_LINK_LAYER_ETHERNET: {
        // The port is at least 1 here: an address vector is accepted only from INIT to RTR, and
        // entering INIT required a port that passed the check above.
        const auto& gids = d.ports[port - 1].gids;
        // The index must lie in the table and name an entry that is filled in, as that GID is our
        // address towards the peer.
        if (!ah.is_global || ah.grh.sgid_index >= gids.size() ||
            to_gid(gids[ah.grh.sgid_index].gid) == Gid{}) {
          return fail(EINVAL, "ibv_modify_qp: RoCE needs a global route with a valid source GID index ({})",
                      ah.grh.sgid_index);
        }
        break;
      }
      default:
        return fail(EINVAL, "ibv_modify_qp: port link layer is unspecified");
    }
  }
  return 0;
}

// Copies just the attributes named in the mask, without checks, so check_values must have passed.
// The state is not copied; ibv_modify_qp sets it afterwards, in both places.
void apply(Qp& qp, const ibv_qp_attr& a, int mask) {
  ibv_qp_attr& c = qp.attr;
  if (mask & IBV_QP_PKEY_INDEX) c.pkey_index = a.pkey_index;
  if (mask & IBV_QP_PORT) c.port_num = a.port_num;
  if (mask & IBV_QP_ACCESS_FLAGS) c.qp_access_flags = a.qp_access_flags;
  if (mask & IBV_QP_AV) c.ah_attr = a.ah_attr;
  if (mask & IBV_QP_PATH_MTU) c.path_mtu = a.path_mtu;
  if (mask & IBV_QP_DEST_QPN) c.dest_qp_num = a.dest_qp_num;
  if (mask & IBV_QP_RQ_PSN) c.rq_psn = a.rq_psn;
  if (mask & IBV_QP_SQ_PSN) c.sq_psn = a.sq_psn;
  if (mask & IBV_QP_MAX_DEST_RD_ATOMIC) c.max_dest_rd_atomic = a.max_dest_rd_atomic;
  if (mask & IBV_QP_MAX_QP_RD_ATOMIC) c.max_rd_atomic = a.max_rd_atomic;
  if (mask & IBV_QP_MIN_RNR_TIMER) c.min_rnr_timer = a.min_rnr_timer;
  if (mask & IBV_QP_TIMEOUT) c.timeout = a.timeout;
  if (mask & IBV_QP_RETRY_CNT) c.retry_cnt = a.retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) c.rnr_retry = a.rnr_retry;
  if (mask & IBV_QP_ALT_PATH) {
    c.alt_ah_attr = a.alt_ah_attr;
    c.alt_pkey_index = a.alt_pkey_index;
    c.alt_port_num = a.alt_port_num;
    c.alt_timeout = a.alt_timeout;
  }
  if (mask & IBV_QP_PATH_MIG_STATE) c.path_mig_state = a.path_mig_state;
}

}  // namespace

namespace nimbra::emu::rdma {
// Applications reach these through inline functions of the verbs header, which call the pointers
// in the context, so they are installed here instead of being exported as symbols.
void fill_queue_ops(Context& ctx) {
  ctx.v.context.ops.poll_cq = poll_cq;
  ctx.v.context.ops.req_notify_cq = req_notify_cq;
  ctx.v.context.ops.post_send = post_send;
  ctx.v.context.ops.post_recv = post_recv;
  ctx.v.create_qp_ex = create_qp_ex;
}
}  // namespace nimbra::emu::rdma

NIMBRA_EMU_RDMA_EXPORT ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cq_context,
                                             ibv_comp_channel* channel, int comp_vector) {
  NIMBRA_EMU_RDMA_VERB("ibv_create_cq", null_with<ibv_cq>);
  if (cqe < 1 || cqe > kMaxCqe || comp_vector != 0) {
    set_detail(fmt::format("ibv_create_cq: {} entries on vector {}", cqe, comp_vector));
    return null_with<ibv_cq>(EINVAL);
  }
  if (channel != nullptr) {
    set_detail("completion channels are not emulated");
    return null_with<ibv_cq>(EOPNOTSUPP);
  }
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  if (find_context(s, context) == nullptr) return null_with<ibv_cq>(EINVAL);
  auto* cq = new (std::nothrow) Cq();
  if (cq == nullptr) return null_with<ibv_cq>(ENOMEM);
  std::memset(&cq->cq, 0, sizeof(cq->cq));
  cq->cq.context = context;
  cq->cq.cq_context = cq_context;
  // The size is granted exactly as asked, not rounded up, and push_completion uses it as the
  // limit.
  cq->cq.cqe = cqe;
  pthread_mutex_init(&cq->cq.mutex, nullptr);
  pthread_cond_init(&cq->cq.cond, nullptr);
  s.cqs.insert(cq);
  live_add(Live::kCq, 1);
  return &cq->cq;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_destroy_cq(ibv_cq* handle) {
  NIMBRA_EMU_RDMA_VERB("ibv_destroy_cq", same);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  Cq* cq = find_cq(s, handle);
  if (cq == nullptr) return fail(EINVAL, "ibv_destroy_cq: not a live CQ");
  // The check and the removal happen under one hold of State::mu, which creating a QP also needs,
  // so no new QP can start using the CQ in between.
  if (cq->users > 0) return fail(EBUSY, "ibv_destroy_cq: {} QPs still use it", cq->users);
  s.cqs.erase(cq);
  live_add(Live::kCq, -1);
  pthread_mutex_destroy(&cq->cq.mutex);
  pthread_cond_destroy(&cq->cq.cond);
  delete cq;
  return 0;
}

// Translates the old form of the attributes into the extended one, so both ways of creating a QP
// share the same checks.
NIMBRA_EMU_RDMA_EXPORT ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* init) {
  NIMBRA_EMU_RDMA_VERB("ibv_create_qp", null_with<ibv_qp>);
  if (pd == nullptr || init == nullptr) return null_with<ibv_qp>(EINVAL);
  ibv_qp_init_attr_ex ex{};
  ex.qp_context = init->qp_context;
  ex.send_cq = init->send_cq;
  ex.recv_cq = init->recv_cq;
  ex.srq = init->srq;
  ex.cap = init->cap;
  ex.qp_type = init->qp_type;
  ex.sq_sig_all = init->sq_sig_all;
  ex.comp_mask = IBV_QP_INIT_ATTR_PD;
  ex.pd = pd;
  return create_qp_common(pd->context, &ex);
}

NIMBRA_EMU_RDMA_EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* qp) {
  // Works for a QP from either create call, as create_qp_common fills in the extended functions
  // for both.
  return qp == nullptr ? nullptr : &qp_of(qp)->qpx;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_destroy_qp(ibv_qp* handle) {
  NIMBRA_EMU_RDMA_VERB("ibv_destroy_qp", same);
  State& s = state();
  Qp* qp = nullptr;
  {
    nimbra::common::MutexLock lock(s.mu);
    qp = find_qp(s, handle);
    if (qp == nullptr) return fail(EINVAL, "ibv_destroy_qp: not a live QP");
  }
  // Qp::mu has to be taken before State::mu, as in enter_error_state, or the two could deadlock.
  // That is why the lookup above releases State::mu first.
  nimbra::common::MutexLock qp_lock(qp->mu);
  nimbra::common::MutexLock lock(s.mu);
  if (find_qp(s, handle) != qp) return fail(EINVAL, "ibv_destroy_qp: not a live QP");
  // Has to happen before the delete below, as poll_cq follows the QP pointer in each entry.
  purge_completions(qp->scq, qp);
  if (qp->rcq != qp->scq) purge_completions(qp->rcq, qp);
  --qp->pd->users;
  --qp->scq->users;
  --qp->rcq->users;
  s.qps.erase(handle->qp_num);
  live_add(Live::kQp, -1);
  publish_locked(s);
  pthread_mutex_destroy(&handle->mutex);
  pthread_cond_destroy(&handle->cond);
  // The mutex is part of the QP, so it must be released before the QP is deleted.
  qp_lock.unlock();
  delete qp;
  return 0;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_modify_qp(ibv_qp* handle, ibv_qp_attr* attr, int mask) {
  NIMBRA_EMU_RDMA_VERB("ibv_modify_qp", same);
  State& s = state();
  Qp* qp = nullptr;
  {
    nimbra::common::MutexLock lock(s.mu);
    qp = find_qp(s, handle);
  }
  if (qp == nullptr || attr == nullptr) return fail(EINVAL, "ibv_modify_qp: not a live QP");
  nimbra::common::MutexLock qp_lock(qp->mu);
  const int from = qp->attr.qp_state;
  if ((mask & IBV_QP_CUR_STATE) && static_cast<int>(attr->cur_qp_state) != from) {
    return fail(EINVAL, "ibv_modify_qp: QP {} is in {}, not {}", handle->qp_num, state_name(from),
                state_name(attr->cur_qp_state));
  }
  const int to = (mask & IBV_QP_STATE) ? static_cast<int>(attr->qp_state) : from;
  auto t = transition(from, to);
  if (!t || to > IBV_QPS_ERR) {
    return fail(EINVAL, "ibv_modify_qp: QP {} cannot go from {} to {}", handle->qp_num,
                state_name(from), state_name(to));
  }
  // From RESET to INIT with only the state and port in the mask, `missing` is the pkey index and
  // access flags, 0x18, and `extra` is 0.
  const int missing = t->required & ~mask;
  const int extra = mask & ~(t->required | t->optional | kAlways);
  if (missing != 0 || extra != 0) {
    return fail(EINVAL, "ibv_modify_qp: {} -> {} with mask {:#x}: missing {:#x}, not allowed {:#x}",
                state_name(from), state_name(to), mask, missing, extra);
  }
  // All checks come before the first change, so a refused call leaves the QP as it was.
  if (int error = check_values(*qp, *attr, mask); error != 0) return error;
  nimbra::common::MutexLock lock(s.mu);  // attributes change under both locks (publish reads them)
  if (to == IBV_QPS_RESET) {
    qp->attr = default_qp_attr();
    qp->peer.reset();
    purge_completions(qp->scq, qp);
    if (qp->rcq != qp->scq) purge_completions(qp->rcq, qp);
    // The purged completions will never be polled, so their slots are freed here: the outstanding
    // count becomes 0. Sequence numbers go on from where they were.
    qp->retired.store(qp->next_seq - 1);
  } else {
    apply(*qp, *attr, mask);
    // The remembered process belongs to the old destination, so the next post has to search again.
    if (mask & (IBV_QP_AV | IBV_QP_DEST_QPN)) qp->peer.reset();
  }
  qp->attr.qp_state = static_cast<ibv_qp_state>(to);
  handle->state = static_cast<ibv_qp_state>(to);
  publish_locked(s);
  return 0;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_query_qp(ibv_qp* handle, ibv_qp_attr* attr, int,
                                        ibv_qp_init_attr* init) {
  NIMBRA_EMU_RDMA_VERB("ibv_query_qp", same);
  State& s = state();
  Qp* qp = nullptr;
  {
    nimbra::common::MutexLock lock(s.mu);
    qp = find_qp(s, handle);
  }
  if (qp == nullptr || attr == nullptr) return fail(EINVAL, "ibv_query_qp: not a live QP");
  nimbra::common::MutexLock qp_lock(qp->mu);
  *attr = qp->attr;
  // Filled in from the real state, as ibv_modify_qp only compares cur_qp_state and never stores
  // it. The attribute mask is not used: the caller gets all attributes whatever it asked for.
  attr->cur_qp_state = qp->attr.qp_state;
  attr->cap = qp->cap;
  if (init != nullptr) {
    std::memset(init, 0, sizeof(*init));
    init->qp_context = handle->qp_context;
    init->send_cq = handle->send_cq;
    init->recv_cq = handle->recv_cq;
    init->cap = qp->cap;
    init->qp_type = IBV_QPT_RC;
    init->sq_sig_all = qp->sq_sig_all;
  }
  return 0;
}
