/*
 * Connects the core's remote block fetch to gRPC and to the RDMA transfer engine.
 * install_remote_fetch sets the seam that builds an RdmaFetchStore from a FetchEngineAdapter over
 * the transport's engine and a factory of GrpcPeerClients. The peer client turns each call into a
 * protobuf request with a time limit and awaits its callback. The adapter passes handshakes and
 * batch reads to the engine and translates results and errors into the fetch's types. An open
 * handshake attempt travels through the fetch as an opaque pointer in LocalHandshake and comes
 * back to the adapter to be completed or aborted.
 */
#include "server/src/remote_fetch/remote_fetch_seams.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/runtime.h"
#include "core/src/storage/transfer_reply_size.h"
#include "proto/src/client/await_call.h"
#include "proto/src/rpc/message_limits.h"
#include "otel/src/rpc/rpc_metrics.h"
#include "server/src/rdma/rdma_seams.h"

namespace nimbra::server::remote_fetch {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma_fetch";
namespace rt = common::rt;

// The fetch sizes its requests for the limit the serving peer keeps; the
// peer's server and this server's peer client must use that same limit.
static_assert(core::kEngineMessageLimit == proto::kServerMessageLimit,
              "the serving peer's message limit is the one transfer replies are sized for");
// Together with the assertion above, this turns a drift between the limits into a build error;
// otherwise it would show up at run time, as large replies refused for their size.
static_assert(core::kEngineMessageLimit == proto::kEngineClientReceiveLimit,
              "the peer client accepts every reply a serving peer may send");
namespace cb = core::backing;

// How long batches already handed to queue pairs may run after
// batch_transfer_async failed without giving back their receivers: the
// engine's completion deadline, plus a margin.
constexpr std::string_view kWorkerGone = "session worker channel disconnected";
// Taken from a default-constructed EngineOptions, so it follows the default deadline and not one
// set on a particular engine.
const std::chrono::milliseconds kUnreportedBatchLinger =
    transfer::EngineOptions{}.completion_deadline + std::chrono::seconds(1);

// The cast drops fractions, so a limit of 400 microseconds would become 0. The lower bound of 1 ms
// covers that and also limits that are already zero or negative.
std::chrono::milliseconds to_ms(cb::PeerClient::Duration d) {
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// A timeout keeps its own kind, while other failures become text made of the status name and the
// message. A further alternative in CallFailure would need its own branch, as std::get throws when
// the variant holds no grpc::Status.
cb::PeerCallError to_call_error(const proto::CallFailure& failure) {
  if (std::holds_alternative<proto::CallTimeout>(failure)) return cb::PeerCallError::timeout();
  const grpc::Status& status = std::get<grpc::Status>(failure);
  return cb::PeerCallError::status(
      fmt::format("{}: {}", otel::rpc::rpc_status_text(status.error_code()), status.error_message()));
}


// Recovers the attempt that get_or_prepare stored in engine_value. The cast is unchecked, so the
// handshake must come from this adapter. Removing const is allowed because the object was created
// non-const, and complete() and abort() need that. A null pointer stays null, which callers test
// for.
std::shared_ptr<transfer::NeedsHandshake> guard_of(const cb::LocalHandshake& local) {
  return std::const_pointer_cast<transfer::NeedsHandshake>(
      std::static_pointer_cast<const transfer::NeedsHandshake>(local.engine_value));
}

// Hands a transfer batch's answer over as the fetch reads it.
void forward(transfer::BatchReceiver from, rt::oneshot::Sender<cb::BatchReply> to) {
  // A coroutine lambda's captures live in the closure, not in the coroutine frame. That is why
  // spawn below gets the closure itself: the awaitable of a call made here would refer to a
  // closure that ends with forward().
  auto pass = [from = std::move(from), to = std::move(to)]() mutable -> asio::awaitable<void> {
    std::optional<transfer::BatchReply> reply = co_await from.recv();
    if (!reply) co_return;  // dropping `to` closes the fetch's receiver
    // The outer optional says whether the engine answered at all, the inner expected whether the
    // batch succeeded. The result of send is ignored, since a fetch that dropped its receiver no
    // longer wants the answer.
    if (*reply) {
      (void)std::move(to).send(cb::BatchReply(**reply));
    } else {
      (void)std::move(to).send(std::unexpected(reply->error().display_text()));
    }
  };
  rt::spawn(std::move(pass)).detach();
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::uint8_t>, cb::PeerCallError>> GrpcPeerClient::rdma_handshake(
    std::string requester_id, std::vector<std::uint8_t> metadata, Duration limit) {
  RdmaHandshakeRequest request;
  request.set_requester_id(std::move(requester_id));
  request.set_handshake_metadata(std::string(metadata.begin(), metadata.end()));
  const std::chrono::milliseconds ms = to_ms(limit);
  // The request is captured by reference. That holds because it lives in this coroutine's frame,
  // which stays in place while the call is awaited. The client object must likewise outlive the
  // await.
  auto start = [this, &request, ms](proto::TimedCallback<RdmaHandshakeResponse> done) {
    client_.rdma_handshake(request, ms, std::move(done));
  };
  proto::TimedResult<RdmaHandshakeResponse> result = co_await proto::await_call<RdmaHandshakeResponse>(std::move(start));
  if (!result) co_return std::unexpected(to_call_error(result.error()));
  const std::string& meta = result->message.handshake_metadata();
  co_return std::vector<std::uint8_t>(meta.begin(), meta.end());
}

// Copies the protobuf reply into the fetch's own types, keeping the order of blocks and slots. A
// missing status leaves out.status unset, which differs from a status whose ok is false.
cb::PeerLockReply to_lock_reply(const QueryBlocksForTransferResponse& reply) {
  cb::PeerLockReply out;
  if (reply.has_status()) out.status = cb::PeerStatus{reply.status().ok(), reply.status().message()};
  out.transfer_session_id = reply.transfer_session_id();
  out.lock_timeout_secs = reply.lock_timeout_secs();
  out.blocks.reserve(static_cast<std::size_t>(reply.blocks_size()));
  for (const TransferBlockInfo& block : reply.blocks()) {
    cb::PeerBlock b{cb::Hash(block.block_hash().begin(), block.block_hash().end()), {}};
    b.slots.reserve(static_cast<std::size_t>(block.slots_size()));
    for (const TransferSlotInfo& slot : block.slots()) {
      b.slots.push_back(cb::PeerSlot{slot.k_ptr(), slot.k_size(), slot.v_ptr(), slot.v_size(), slot.numa_node()});
    }
    out.blocks.push_back(std::move(b));
  }
  return out;
}

asio::awaitable<std::expected<cb::PeerLockReply, cb::PeerCallError>> GrpcPeerClient::query_blocks_for_transfer(
    std::string namespace_, std::vector<cb::Hash> hashes, std::string requester_id, std::size_t reply_limit,
    Duration limit) {
  QueryBlocksForTransferRequest request;
  request.set_namespace_(std::move(namespace_));
  request.mutable_block_hashes()->Reserve(static_cast<int>(hashes.size()));
  for (const cb::Hash& hash : hashes) request.add_block_hashes(std::string(hash.begin(), hash.end()));
  request.set_requester_id(std::move(requester_id));
  const std::chrono::milliseconds ms = to_ms(limit);
  // reply_limit goes to the client call and is not part of the request, so the peer does not learn
  // it from this message.
  auto start = [this, &request, ms, reply_limit](proto::TimedCallback<QueryBlocksForTransferResponse> done) {
    client_.query_blocks_for_transfer(request, ms, std::move(done), reply_limit);
  };
  proto::TimedResult<QueryBlocksForTransferResponse> result =
      co_await proto::await_call<QueryBlocksForTransferResponse>(std::move(start));
  if (!result) co_return std::unexpected(to_call_error(result.error()));
  // Only a failed call gives an error. A peer that answers with a status that is not ok still
  // yields a value, so the caller has to look at the status in the reply.
  co_return to_lock_reply(result->message);
}

asio::awaitable<std::expected<void, cb::PeerCallError>> GrpcPeerClient::release_transfer_lock(std::string session_id,
                                                                                              Duration limit) {
  ReleaseTransferLockRequest request;
  request.set_transfer_session_id(std::move(session_id));
  const std::chrono::milliseconds ms = to_ms(limit);
  auto start = [this, &request, ms](proto::TimedCallback<ReleaseTransferLockResponse> done) {
    client_.release_transfer_lock(request, ms, std::move(done));
  };
  proto::TimedResult<ReleaseTransferLockResponse> result =
      co_await proto::await_call<ReleaseTransferLockResponse>(std::move(start));
  if (!result) co_return std::unexpected(to_call_error(result.error()));
  // The response message is not read: a call that completed counts as released.
  co_return std::expected<void, cb::PeerCallError>{};
}

cb::PeerClientFactory grpc_peer_clients(proto::Executor executor) {
  // Made here, at start-up, rather than by the first peer channel on a
  // runtime worker.
  (void)proto::peer_channels_quota();
  // Each call builds a new GrpcPeerClient with a copy of the executor. The factory remembers none
  // of them, so reuse is up to its caller.
  return [executor = std::move(executor)](const std::string& url)
             -> std::expected<std::shared_ptr<cb::PeerClient>, std::string> {
    auto client = proto::EngineClient::for_peer(url, executor);
    if (!client) return std::unexpected(std::move(client).error());
    return std::make_shared<GrpcPeerClient>(std::move(*client));
  };
}

// Translates the engine's three answers. For an established connection or an attempt already in
// progress there is nothing to complete; the third case hands the caller an attempt that it must
// complete or abort.
std::expected<cb::PrepareOutcome, std::string> FetchEngineAdapter::get_or_prepare(const std::string& peer) {
  auto prepared = engine_->get_or_prepare(peer);
  if (!prepared) return std::unexpected(prepared.error().display_text());
  if (std::holds_alternative<transfer::Established>(*prepared)) {
    return cb::PrepareOutcome{cb::PrepareOutcome::Kind::kEstablished, {}};
  }
  if (std::holds_alternative<transfer::InProgress>(*prepared)) {
    return cb::PrepareOutcome{cb::PrepareOutcome::Kind::kInProgress, {}};
  }
  // Moved to the heap so that the LocalHandshake can carry it: the attempt lives as long as
  // someone holds this pointer, and guard_of finds it again from there.
  auto guard = std::make_shared<transfer::NeedsHandshake>(std::get<transfer::NeedsHandshake>(std::move(*prepared)));
  const std::string bytes = guard->local().to_bytes();
  return cb::PrepareOutcome{cb::PrepareOutcome::Kind::kNeedsHandshake,
                            cb::LocalHandshake{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), guard}};
}

std::expected<void, cb::CompleteFailure> FetchEngineAdapter::complete_handshake(const std::string&,
                                                                                const cb::LocalHandshake& local,
                                                                                std::span<const std::uint8_t> remote) {
  auto decoded = transfer::HandshakeMetadata::from_bytes(remote);
  // The flag is true just for remote bytes that cannot be decoded and false for the failures
  // below. Decoding comes first, so bad bytes leave the attempt open, neither completed nor
  // aborted, and the caller can still abort it.
  if (!decoded) return std::unexpected(cb::CompleteFailure{true, decoded.error().display_text()});
  const std::shared_ptr<transfer::NeedsHandshake> guard = guard_of(local);
  if (!guard) return std::unexpected(cb::CompleteFailure{false, "no handshake attempt to complete"});
  if (auto done = guard->complete(*decoded); !done) {
    return std::unexpected(cb::CompleteFailure{false, done.error().display_text()});
  }
  return {};
}

void FetchEngineAdapter::abort_handshake(const std::string&, const cb::LocalHandshake& local) {
  // A handshake without an attempt is ignored.
  if (const auto guard = guard_of(local)) guard->abort();
}

void FetchEngineAdapter::invalidate_connection(const std::string& peer) { engine_->invalidate_connection(peer); }

// Starts reading the described ranges from the peer into local memory. On success `posted` has one
// receiver per engine batch, in the engine's order; on failure it is empty and `error` is set.
cb::BatchSubmission FetchEngineAdapter::batch_read(const std::string& peer,
                                                   std::span<const cb::TransferDesc> descs) {
  std::vector<transfer::TransferDesc> converted;
  converted.reserve(descs.size());
  for (const cb::TransferDesc& d : descs) converted.push_back(transfer::TransferDesc{d.local_addr, d.remote_addr, d.len});
  cb::BatchSubmission out;
  auto receivers = engine_->batch_transfer_async(transfer::TransferOp::kRead, peer, converted);
  if (!receivers) {
    out.error = receivers.error().display_text();
    // Only a worker found gone while sending leaves batches running (those
    // sent before it) whose receivers are not handed back; every other
    // failure sends nothing.
    if (receivers.error().kind() == transfer::TransferError::Kind::kBackend &&
        receivers.error().detail() == kWorkerGone) {
      // The condition compares the detail text, so the engine must report exactly the words of
      // kWorkerGone; otherwise linger keeps its initial value. The time matters because reads
      // still running can write to the local addresses after this call has failed.
      out.linger = kUnreportedBatchLinger;
    }
    return out;
  }
  out.posted.reserve(receivers->size());
  for (transfer::BatchReceiver& rx : *receivers) {
    // The engine's receiver yields its own reply type, so each batch gets a second channel and a
    // small task that converts the answer in between.
    auto [tx, fetch_rx] = rt::oneshot::channel<cb::BatchReply>();
    forward(std::move(rx), std::move(tx));
    out.posted.push_back(std::move(fetch_rx));
  }
  return out;
}

void install_remote_fetch(core::NimboEngineSeams& seams, proto::Executor executor) {
  seams.storage.remote_fetch = [executor = std::move(executor)](
                                   core::RemoteFetchDeps deps) -> std::shared_ptr<core::RemotePrefixSource> {
    // Null both when there is no transport and when the transport has no engine.
    std::shared_ptr<transfer::TransferEngine> engine =
        deps.transport ? rdma::transfer_engine_of(*deps.transport) : nullptr;
    if (!engine) {
      NIMBRA_WARN("RDMA remote fetch is not available: the RDMA transport has no transfer engine");
      return nullptr;
    }
    cb::RdmaFetchOptions options;
    options.local_nodes = std::move(deps.pool_nodes);
    // One fetch may take at most half the pool: 8 GiB gives 4 GiB. A pool of 0 or 1 byte would
    // divide to 0, so the limit is raised to 1.
    options.max_fetch_bytes = std::max<std::uint64_t>(deps.pool_capacity / 2, 1);
    cb::AllocateFn allocate = deps.allocate;
    // The adapter shares ownership of the engine. The executor is copied, not moved, because this
    // function may be called again.
    return std::make_shared<cb::RdmaFetchStore>(std::move(deps.metaserver), std::make_shared<FetchEngineAdapter>(engine),
                                                std::move(allocate), std::move(deps.advertise),
                                                grpc_peer_clients(executor), std::move(options));
  };
}

}  // namespace nimbra::server::remote_fetch
