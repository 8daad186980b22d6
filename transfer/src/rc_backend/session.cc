/*
 * Runs batches of one-sided reads and writes as verbs work requests and answers each batch with a
 * byte total or an error. create() builds the completion queues and queue pair and starts a worker
 * thread; connect() must then succeed before batches can reach the peer. send() passes a command
 * through the channel to run(), which hands it to execute_batch() and answers through the
 * command's reply sender. If polling fails or progress stops, break_session() moves the queue pair
 * to the error state and sets broken, and run() refuses what follows.
 */
#include "transfer/src/rc_backend/session.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "common/src/logging/logging.h"
#include "common/src/numa/numa_node.h"
#include "common/src/numa/pin.h"
#include "common/src/sync/mutex.h"

namespace nimbra::transfer {
namespace {

constexpr std::string_view kLogTarget = "nimbra_transfer::rc_backend::session";
// Sizes the array handed to poll_cq; draining a full queue of 128 therefore takes at least 8
// polls.
constexpr int kPollBatch = 16;

// The sign is tested before the cast, otherwise -1 would be printed as node 4294967295.
std::string numa_text(std::int32_t numa) {
  return common::numa::to_string(numa < 0 ? common::numa::NumaNode::UNKNOWN
                                          : common::numa::NumaNode(static_cast<std::uint32_t>(numa)));
}

// Called after each empty poll. The completion queues are created without an event channel, so the
// worker spins instead of sleeping while a batch is outstanding.
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// Owned jointly by the RcSession and the worker's lambda, so it outlives the session object when
// the destructor has to detach the worker.
struct RcSession::Core {
  // Constant after create(). Members are destroyed bottom-up: the queue pair
  // before its completion queues, all before the runtime (context, PD).
  std::shared_ptr<const RcRuntime> runtime;
  // Read from runtime in the constructor's initialiser list and copied into the deleters below, so
  // it must stay declared after runtime and before the handles.
  const VerbsApi* verbs;
  SessionOptions options;
  CqPtr send_cq;
  CqPtr recv_cq;
  QpPtr qp;
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;

  // Serialises posting with state changes of the queue pair.
  common::Mutex qp_mu;

  // Worker only: the next work-request id (never restarts).
  std::uint64_t next_wr_id = 1;

  // Set once by break_session() and never cleared. The release store there pairs with the acquire
  // loads in run() and broken().
  std::atomic<bool> broken{false};
  common::Mutex callback_mu;
  std::function<void()> on_broken NIMBRA_GUARDED_BY(callback_mu);

  // The handles start null but already carry their deleters, so create() can fill them one by one
  // and an early return frees just those that were made.
  Core(std::shared_ptr<const RcRuntime> rt, SessionOptions opts)
      : runtime(std::move(rt)),
        verbs(runtime->verbs),
        options(std::move(opts)),
        send_cq(nullptr, CqDeleter{verbs}),
        recv_cq(nullptr, CqDeleter{verbs}),
        qp(nullptr, QpDeleter{verbs}) {}

  BatchReply execute_batch(std::vector<RdmaOp>& ops, TransferOp op);
  void break_session();
  void run(common::rt::mpsc::Receiver<SessionCommand> rx);
};

// Leaves the queue pair in INIT, since going further needs the peer's endpoint. The caller
// exchanges endpoint() with the peer and then calls connect().
TransferResult<std::shared_ptr<RcSession>> RcSession::create(std::shared_ptr<const RcRuntime> runtime,
                                                            std::uint32_t psn, const SessionOptions& options) {
  auto core = std::make_shared<Core>(std::move(runtime), options);
  const VerbsApi& api = *core->verbs;
  ibv_context* ctx = core->runtime->context.get();
  // The create calls report failure through a null pointer and errno. Clearing errno first keeps a
  // stale value out of the message; if it is still 0 afterwards, EIO is reported.
  errno = 0;
  core->send_cq.reset(api.create_cq(ctx, kSendQueueDepth, nullptr, nullptr, 0));
  if (!core->send_cq) return std::unexpected(TransferError::backend(verb_error_text("ibv_create_cq", errno ? errno : EIO)));
  errno = 0;
  core->recv_cq.reset(api.create_cq(ctx, kRecvQueueDepth, nullptr, nullptr, 0));
  if (!core->recv_cq) return std::unexpected(TransferError::backend(verb_error_text("ibv_create_cq", errno ? errno : EIO)));

  ibv_qp_init_attr_ex init{};
  init.qp_type = IBV_QPT_RC;
  init.send_cq = core->send_cq.get();
  init.recv_cq = core->recv_cq.get();
  // Equal to the send CQ's size. As each request is signaled, the CQ must have room for a
  // completion of every outstanding request.
  init.cap.max_send_wr = kSendQueueDepth;
  init.cap.max_recv_wr = 1;
  init.cap.max_send_sge = 1;
  init.cap.max_recv_sge = 0;
  init.cap.max_inline_data = 0;
  // Signaling is chosen per request, so execute_batch() must set IBV_SEND_SIGNALED itself; an
  // unsignaled success would never leave in_flight.
  init.sq_sig_all = 0;
  init.pd = core->runtime->pd.get();
  // The extended call reads pd and send_ops_flags only if their bits are set here.
  init.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  init.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM | IBV_QP_EX_WITH_SEND |
                        IBV_QP_EX_WITH_SEND_WITH_IMM | IBV_QP_EX_WITH_RDMA_READ;
  errno = 0;
  core->qp.reset(api.create_qp_ex(ctx, &init));
  if (!core->qp) return std::unexpected(TransferError::backend(verb_error_text("ibv_create_qp_ex", errno ? errno : EIO)));

  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = core->runtime->port;
  attr.qp_access_flags = kQpAccessFlags;
  // Unlike the create calls, modify_qp returns the error code itself, so rc goes into the message
  // and errno is not consulted.
  if (int rc = api.modify_qp(core->qp.get(), &attr, kInitMask); rc != 0) {
    return std::unexpected(TransferError::backend(verb_error_text("ibv_modify_qp(INIT)", rc)));
  }
  core->qp_num = core->qp->qp_num;
  core->psn = psn;

  auto [tx, rx] = common::rt::mpsc::unbounded_channel<SessionCommand>();
  std::shared_ptr<RcSession> session(new RcSession(core, std::move(tx)));
  try {
    // The lambda holds core, not the session: a session handle here would keep the destructor from
    // ever closing the channel. It is mutable so that rx can be moved out.
    session->worker_ = std::thread([core, rx = std::move(rx)]() mutable { core->run(std::move(rx)); });
  } catch (const std::system_error& e) {
    return std::unexpected(TransferError::backend(fmt::format("failed to spawn session worker: {}", e.what())));
  }
  // Named here, before any command can reach it. Linux keeps 15 bytes of a
  // thread name: tools show "nimbra-rc-sessi".
  const std::string name(kSessionThreadName.substr(0, 15));
  pthread_setname_np(session->worker_.native_handle(), name.c_str());
  return session;
}

RcSession::~RcSession() {
  tx_.reset();  // closes the channel: the worker drains and ends
  if (!worker_.joinable()) return;
  // A thread cannot join itself. After detaching, the worker finishes on the Core reference its
  // lambda holds.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

TransferStatus RcSession::connect(const RcEndpoint& remote) {
  const RcRuntime& rt = *core_->runtime;
  const std::string_view layer = link_layer_name(rt.link_layer);
  NIMBRA_DEBUG("rc connect start: link_layer={}, local_qpn={}, local_lid={}, remote_qpn={}, remote_lid={}, remote_gid={}",
               layer, core_->qp_num, rt.lid, remote.qp_num, remote.lid, fmt::format("[{}]", fmt::join(remote.gid, ", ")));
  ibv_ah_attr ah{};
  if (rt.link_layer == IBV_LINK_LAYER_INFINIBAND) {
    // Checked before any state change, so a refused endpoint leaves the queue pair in INIT.
    if (remote.lid == 0) {
      return std::unexpected(TransferError::invalid_argument("remote LID is zero for InfiniBand connection"));
    }
    ah.dlid = remote.lid;
    ah.is_global = 0;
  } else if (rt.link_layer == IBV_LINK_LAYER_ETHERNET) {
    // Ethernet links have no LIDs, so the peer is addressed by its GID in the global route header,
    // sent from the local GID at gid_index.
    ah.is_global = 1;
    std::memcpy(ah.grh.dgid.raw, remote.gid.data(), remote.gid.size());
    ah.grh.sgid_index = rt.gid_index;
    ah.grh.hop_limit = 64;
    ah.grh.flow_label = 0;
    ah.grh.traffic_class = 0;
    ah.dlid = 0;
  } else {
    return std::unexpected(
        TransferError::backend(fmt::format("unsupported link layer for RC connection: {}", layer)));
  }
  ah.sl = 0;
  ah.src_path_bits = 0;
  ah.static_rate = 0;
  ah.port_num = rt.port;

  const VerbsApi& api = *core_->verbs;
  {
    // One lock spans both transitions, so neither a post nor a move to the error state can fall
    // between RTR and RTS.
    common::MutexLock lock(core_->qp_mu);
    ibv_qp_attr rtr{};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = rt.active_mtu;
    rtr.dest_qp_num = remote.qp_num;
    // Packet numbers cross over: the receive side starts at the peer's psn and the send side,
    // below, at our own. The peer must do the mirror image with our endpoint().
    rtr.rq_psn = remote.psn;
    rtr.max_dest_rd_atomic = 16;
    rtr.min_rnr_timer = 12;
    rtr.ah_attr = ah;
    if (int rc = api.modify_qp(core_->qp.get(), &rtr, kRtrMask); rc != 0) {
      return std::unexpected(TransferError::backend(verb_error_text("ibv_modify_qp(RTR)", rc)));
    }
    ibv_qp_attr rts{};
    rts.qp_state = IBV_QPS_RTS;
    rts.sq_psn = core_->psn;
    // The timeout is an exponent: 4.096 us * 2^14, about 67 ms per attempt.
    rts.timeout = 14;
    rts.retry_cnt = 7;
    rts.rnr_retry = 7;
    rts.max_rd_atomic = 16;
    if (int rc = api.modify_qp(core_->qp.get(), &rts, kRtsMask); rc != 0) {
      return std::unexpected(TransferError::backend(verb_error_text("ibv_modify_qp(RTS)", rc)));
    }
  }
  NIMBRA_DEBUG("rc connect ready: link_layer={}, local_qpn={}, remote_qpn={}, remote_lid={}", layer, core_->qp_num,
               remote.qp_num, remote.lid);
  return {};
}

// True means queued, not executed; the outcome arrives through the command's reply. tx_ is empty
// only once destruction has begun.
bool RcSession::send(SessionCommand command) { return tx_ && tx_->send(std::move(command)).has_value(); }

void RcSession::set_on_broken(std::function<void()> callback) {
  common::MutexLock lock(core_->callback_mu);
  core_->on_broken = std::move(callback);
}

RcEndpoint RcSession::endpoint() const {
  return RcEndpoint{core_->runtime->gid, core_->runtime->lid, core_->qp_num, core_->psn};
}

std::uint32_t RcSession::qp_num() const { return core_->qp_num; }

bool RcSession::broken() const { return core_->broken.load(std::memory_order_acquire); }

void RcSession::Core::run(common::rt::mpsc::Receiver<SessionCommand> rx) {
  const std::int32_t numa = runtime->numa;
  if (numa >= 0) {
    const common::numa::NumaNode node(static_cast<std::uint32_t>(numa));
    // Pinning only improves locality, so a failure is logged and the worker carries on unpinned.
    if (auto pinned = common::numa::pin_thread_to_numa_node(node, options.sys_root); !pinned) {
      NIMBRA_WARN("Failed to pin rc session worker to {}: {}", common::numa::to_string(node), pinned.error());
    }
  }
  NIMBRA_DEBUG("session worker started: local_qpn={}, numa={}", qp_num, numa_text(numa));
  while (auto command = rx.recv_blocking()) {
    // Tested per command, so commands already queued when the session broke are also answered with
    // an error.
    BatchReply result = broken.load(std::memory_order_acquire)
                            ? BatchReply(std::unexpected(TransferError::backend(
                                  fmt::format("queue pair failed earlier: local_qpn={}", qp_num))))
                            : execute_batch(command->ops, command->op);
    command->ops.clear();  // lets go of the regions before answering
    if (!std::move(command->reply).send(std::move(result))) {
      NIMBRA_DEBUG("session worker reply receiver dropped: local_qpn={}", qp_num);
    }
  }
  NIMBRA_DEBUG("session worker stopped: local_qpn={}", qp_num);
}

// Runs on the worker, called from execute_batch() with qp_mu released, because it takes that mutex
// itself. The flag is set before the callback runs, so the callback already sees broken() as true.
void RcSession::Core::break_session() {
  {
    common::MutexLock lock(qp_mu);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_ERR;
    verbs->modify_qp(qp.get(), &attr, IBV_QP_STATE);
  }
  broken.store(true, std::memory_order_release);
  std::function<void()> callback;
  {
    common::MutexLock lock(callback_mu);
    // Moved out under the lock and called after it is released, so the callback may call
    // set_on_broken() or drop the session without deadlocking. Emptying the member keeps a second
    // break from running it again.
    callback = std::move(on_broken);
    on_broken = nullptr;
  }
  if (callback) callback();
}

// Alternates between filling the send queue and polling it. The total adds up requested lengths of
// successful completions; if anything failed, the partial total is dropped and the error returned.
BatchReply RcSession::Core::execute_batch(std::vector<RdmaOp>& ops, TransferOp op) {
  if (ops.empty()) return 0;
  const VerbsApi& api = *verbs;
  std::unordered_map<std::uint64_t, std::uint64_t> in_flight;  // wr_id -> len
  in_flight.reserve(kSendQueueDepth * 2);
  std::size_t posted = 0;
  std::uint64_t total = 0;
  std::optional<TransferError> error;
  const ibv_wr_opcode opcode = op == TransferOp::kRead ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE;
  // Measures time since the last accepted post or received completion, not since the batch began,
  // so a long batch that keeps moving may run past the deadline.
  auto last_progress = std::chrono::steady_clock::now();
  ibv_wc wcs[kPollBatch];

  while (true) {
    // Post phase: groups of up to 4 while room is left and nothing failed.
    while (!error && posted < ops.size() && in_flight.size() < static_cast<std::size_t>(kSendQueueDepth)) {
      // With 126 requests outstanding and 10 left to post, this gives min(4, 2, 10) = 2.
      const std::size_t k = std::min({kMaxPostGroup, kSendQueueDepth - in_flight.size(), ops.size() - posted});
      ibv_send_wr wrs[kMaxPostGroup];
      ibv_sge sges[kMaxPostGroup];
      bool too_long = false;
      for (std::size_t i = 0; i < k; ++i) {
        // The SGE length is 32 bits wide, so the cast below would turn 0x1'0000'0000 into 0. The
        // whole group is refused before posting; earlier groups are still drained.
        if (ops[posted + i].len > kMaxSgeLength) too_long = true;
      }
      if (too_long) {
        error = TransferError::invalid_argument("len exceeds RDMA SGE length limit");
        break;
      }
      common::MutexLock lock(qp_mu);
      const std::uint64_t first_id = next_wr_id;
      for (std::size_t i = 0; i < k; ++i) {
        const RdmaOp& o = ops[posted + i];
        sges[i] = ibv_sge{o.local_addr, static_cast<std::uint32_t>(o.len), o.mr->lkey};
        wrs[i] = ibv_send_wr{};
        wrs[i].wr_id = first_id + i;
        // Links the group into one list so that a single post_send call submits it; the last entry
        // must end in null.
        wrs[i].next = i + 1 < k ? &wrs[i + 1] : nullptr;
        wrs[i].sg_list = &sges[i];
        wrs[i].num_sge = 1;
        wrs[i].opcode = opcode;
        wrs[i].send_flags = IBV_SEND_SIGNALED;
        wrs[i].wr.rdma.remote_addr = o.remote_addr;
        wrs[i].wr.rdma.rkey = o.rkey;
      }
      ibv_send_wr* bad = nullptr;
      const int rc = api.post_send(qp.get(), wrs, &bad);
      // Requests before `bad` were posted even when the call failed.
      std::size_t accepted = k;
      if (rc != 0) {
        // If bad points at wrs[2], requests 0 and 1 were accepted and must be drained. A pointer
        // outside the array counts as none accepted.
        accepted = bad >= wrs && bad < wrs + k ? static_cast<std::size_t>(bad - wrs) : 0;
        error = TransferError::backend(verb_error_text("ibv_post_send", rc));
      }
      // Recording after the post is early enough, because this same thread does the polling.
      for (std::size_t i = 0; i < accepted; ++i) in_flight.emplace(first_id + i, ops[posted + i].len);
      next_wr_id += k;  // ids of refused requests are never reused either
      posted += accepted;
      if (accepted > 0) last_progress = std::chrono::steady_clock::now();
    }
    if (in_flight.empty() && (error || posted == ops.size())) break;

    // Poll phase.
    const int n = api.poll_cq(send_cq.get(), kPollBatch, wcs);
    if (n < 0) {
      error = TransferError::backend(
          fmt::format("poll send CQ failed: local_qpn={}, {}", qp_num, common::os_error_text(-n > 0 ? -n : EIO)));
      // Completions can no longer be seen: stop the queue pair instead.
      break_session();
      break;
    }
    if (n == 0) {
      cpu_relax();
      if (std::chrono::steady_clock::now() - last_progress > options.completion_deadline) {
        // An error recorded earlier is kept, as it is nearer the cause than the timeout.
        if (!error) {
          error = TransferError::backend(
              fmt::format("send completion timed out: local_qpn={}, outstanding={}, waited_ms={}", qp_num,
                          in_flight.size(), options.completion_deadline.count()));
        }
        NIMBRA_WARN("no completion within {} ms, queue pair moved to error: local_qpn={}, outstanding={}",
                    options.completion_deadline.count(), qp_num, in_flight.size());
        break_session();
        break;
      }
      continue;
    }
    last_progress = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const ibv_wc& wc = wcs[i];
      auto it = in_flight.find(wc.wr_id);
      if (it == in_flight.end()) continue;  // not of this batch
      const std::uint64_t len = it->second;
      in_flight.erase(it);
      if (wc.status != IBV_WC_SUCCESS) {
        // The first failure is kept, since the ones after it are often just flushes it caused. The
        // loop goes on so that the remaining requests are still accounted for.
        if (!error) {
          error = TransferError::backend(
              fmt::format("send completion failed: local_qpn={}, status={}, opcode={}, vendor_err={}", qp_num,
                          static_cast<int>(wc.status), static_cast<int>(wc.opcode), wc.vendor_err));
        }
        continue;
      }
      // Saturates at UINT64_MAX instead of wrapping to a small total.
      total = total > UINT64_MAX - len ? UINT64_MAX : total + len;
    }
  }
  if (error) return std::unexpected(std::move(*error));
  return total;
}

}  // namespace nimbra::transfer
