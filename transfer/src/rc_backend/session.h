// RcSession: one reliable-connected queue pair of one NIC towards one peer,
// with its completion queues and one worker thread ("nimbra-rc-session")
// that runs batches of one-sided reads or writes on it.
//
// create() makes a send CQ of 128 entries, a receive CQ of 2, an RC queue
// pair (128 send requests, 1 SGE, created through the extended interface)
// and moves it to INIT with local write and remote read access; connect()
// moves it to RTR and RTS against the peer's endpoint. Commands sent with
// send() run one at a time in arrival order on the worker.
//
// Batch execution (worker only): requests are posted in groups of at most 4
// with at most 128 outstanding, every one signaled. Work-request ids grow per
// queue pair and never restart, so a completion of an earlier batch is never
// counted in a later one. After an error the worker posts nothing more but
// keeps polling until every request it posted has completed or been flushed,
// and only then replies: no read lands in memory after its batch answered.
// When no completion arrives for the completion deadline, the queue pair is
// moved to the error state (the NIC stops touching local memory and flushes),
// the session is marked broken, its owner's broken-callback runs (the engine
// drops the connection), and the batch fails. A broken session answers later
// commands with an error without posting.
//
// Lifetime: the engine holds sessions by shared handle. Destroying the last
// handle closes the command channel; the worker answers what is queued, then
// ends, and the queue pair and completion queues are destroyed (queue pair
// first). The destructor waits for the worker unless it runs on the worker
// itself (the broken-callback may drop the last handle).
// Thread safety: connect(), send() and the accessors may be called from any
// thread. The queue-pair mutex serialises posting with state changes; the
// engine mutex is never taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "transfer/src/engine/handshake_metadata.h"
#include "transfer/src/engine/transfer_engine.h"
#include "transfer/src/engine/transfer_types.h"
#include "transfer/src/error/transfer_error.h"
#include "transfer/src/rc_backend/runtime.h"

namespace nimbra::transfer {

inline constexpr std::string_view kSessionThreadName = "nimbra-rc-session";
inline constexpr int kSendQueueDepth = 128;
inline constexpr int kRecvQueueDepth = 2;
inline constexpr std::size_t kMaxPostGroup = 4;
inline constexpr std::uint64_t kMaxSgeLength = 0xFFFF'FFFFull;
inline constexpr int kQpAccessFlags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
inline constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;  // 0x39
inline constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_MIN_RNR_TIMER |
                                IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_DEST_QPN;  // 0x129181
inline constexpr int kRtsMask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_SQ_PSN;  // 0x12e01

// One work request.
struct RdmaOp {
  MrHandle mr;  // the local region on this queue pair's NIC; held until the batch answers
  std::uint64_t local_addr = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t len = 0;
  std::uint32_t rkey = 0;
};

// One batch for one queue pair.
struct SessionCommand {
  std::vector<RdmaOp> ops;
  common::rt::oneshot::Sender<BatchReply> reply;
  TransferOp op = TransferOp::kRead;
};

struct SessionOptions {
  std::chrono::milliseconds completion_deadline{10'000};
  std::filesystem::path sys_root = "/sys";
};

class RcSession {
 public:
  [[nodiscard]] static TransferResult<std::shared_ptr<RcSession>> create(std::shared_ptr<const RcRuntime> runtime,
                                                                        std::uint32_t psn,
                                                                        const SessionOptions& options);
  ~RcSession();
  RcSession(const RcSession&) = delete;
  RcSession& operator=(const RcSession&) = delete;

  // INIT -> RTR -> RTS against `remote`.
  [[nodiscard]] TransferStatus connect(const RcEndpoint& remote);

  // Queues a command; false when the worker has ended.
  [[nodiscard]] bool send(SessionCommand command);

  // Runs once, on the worker, when the session breaks (completion deadline).
  void set_on_broken(std::function<void()> callback);

  RcEndpoint endpoint() const;
  std::uint32_t qp_num() const;
  bool broken() const;

  struct Core;  // shared with the worker thread

 private:
  RcSession(std::shared_ptr<Core> core, common::rt::mpsc::UnboundedSender<SessionCommand> tx)
      : core_(std::move(core)), tx_(std::move(tx)) {}

  std::shared_ptr<Core> core_;
  std::optional<common::rt::mpsc::UnboundedSender<SessionCommand>> tx_;  // reset first on destruction
  std::thread worker_;                                                    // joined (or detached) last
};

}  // namespace nimbra::transfer
