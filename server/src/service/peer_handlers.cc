// The serving side of a peer's remote fetch: RdmaHandshake,
// QueryBlocksForTransfer and ReleaseTransferLock.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/src/text/client_text.h"
#include "core/src/block/raw_block.h"
#include "core/src/offload/nimbo_engine.h"
#include "server/src/service/peer_transfer.h"
#include "server/src/service/service_call.h"

namespace nimbra::server::service {

// Turns the slot's pointers into 64-bit integers for the wire. They keep nothing alive, so they
// mean something to the peer only while the block stays held.
TransferSlotInfo build_transfer_slot_info(const core::RawBlockRef& slot, std::uint32_t numa_node) {
  const core::LayerBlock view(slot);
  TransferSlotInfo info;
  info.set_k_ptr(reinterpret_cast<std::uint64_t>(view.k_ptr()));
  info.set_k_size(view.k_size());
  const std::optional<std::byte*> v_ptr = view.v_ptr();
  // The optional may be empty or may hold a null pointer, and either way there is no V segment to
  // describe. Both V fields then stay unset and read as protobuf's default 0, so a size never goes
  // out without an address.
  if (v_ptr.has_value() && *v_ptr != nullptr) {
    info.set_v_ptr(reinterpret_cast<std::uint64_t>(*v_ptr));
    info.set_v_size(view.v_size().value_or(0));
  }
  info.set_numa_node(numa_node);
  return info;
}

TransferBlockInfo build_transfer_block_info(const core::CacheEntry& entry) {
  TransferBlockInfo block;
  // The hash is copied as raw bytes with its length, so zero bytes inside it survive.
  block.set_block_hash(std::string(entry.first.hash.begin(), entry.first.hash.end()));
  const core::SealedBlock& sealed = *entry.second;
  // The node list may be shorter than the slot list, hence the index check: two slots with an
  // empty list both get 4294967295.
  for (std::size_t i = 0; i < sealed.slots().size(); ++i) {
    // Blocks rebuilt from the SSD tier or a peer record no node: all ones.
    const std::uint32_t node =
        i < sealed.slot_numa().size() ? static_cast<std::uint32_t>(sealed.slot_numa()[i]) : UINT32_MAX;
    *block.add_slots() = build_transfer_slot_info(sealed.slots()[i], node);
  }
  return block;
}

std::uint32_t lock_timeout_secs(std::chrono::nanoseconds timeout) {
  // The cast truncates towards zero, so 1900 ms becomes 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Must come before the unsigned cast, which would turn -5 into 4294967291, a lock of more than a
  // century.
  if (seconds <= 0) return 0;
  // The minimum is taken in 64 bits: 4294967296 seconds gives 4294967295, where a bare cast would
  // wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

// ---- RdmaHandshake -----------------------------------------------------------------

void GrpcEngineService::rdma_handshake(proto::Request<RdmaHandshakeRequest> request,
                                       proto::Done<RdmaHandshakeResponse> done) {
  // The body waits on the engine, so it runs as a task that can outlive this function. The closure
  // therefore owns the message and a reference to the service. It is mutable because the message
  // is moved out of it, so it is good for one run.
  spawn_call(CallFrame("rdma_handshake"), std::move(done),
             [self = shared_from_this(), message = std::move(request.message)](const CallFrame& frame) mutable {
               return self->rdma_handshake_body(frame, std::move(message));
             });
}

// The request is taken by value so that it lives in the coroutine across the wait; the requester
// id is read again afterwards for the completion line. The frame is a reference and must outlast
// the coroutine.
asio::awaitable<GrpcEngineService::Outcome<RdmaHandshakeResponse>> GrpcEngineService::rdma_handshake_body(
    const CallFrame& frame, RdmaHandshakeRequest request) {
  frame.request(": requester={}", common::clipped(request.requester_id()));
  if (!engine_->rdma_configured()) {
    co_return std::unexpected(failed_precondition("RDMA transfer engine is not configured"));
  }
  std::vector<std::uint8_t> metadata(request.handshake_metadata().begin(), request.handshake_metadata().end());
  auto answered = co_await engine_->rdma_accept_handshake(request.requester_id(), std::move(metadata));
  if (!answered) {
    // The engine's text goes back to the client, so it is clipped to the client message limit
    // first.
    co_return std::unexpected(internal_error(
        fmt::format("RDMA handshake failed: {}", common::clipped(answered.error(), common::kClientMessageLimit))));
  }
  RdmaHandshakeResponse reply;
  *reply.mutable_status() = ok_response_status();
  reply.set_handshake_metadata(std::string(answered->begin(), answered->end()));
  frame.completed("ok requester={}", common::clipped(request.requester_id()));
  co_return reply;
}

// ---- QueryBlocksForTransfer ------------------------------------------------------------

void GrpcEngineService::query_blocks_for_transfer(proto::Request<QueryBlocksForTransferRequest> request,
                                                  proto::Done<QueryBlocksForTransferResponse> done) {
  // run_call finishes the body before it returns, which is what allows capturing the request by
  // reference. Moved to spawn_call, this lambda would be left with a dangling reference.
  run_call(CallFrame("query_blocks_for_transfer"), std::move(done),
           [this, &request](const CallFrame& frame) { return query_blocks_for_transfer_body(frame, request.message); });
}

GrpcEngineService::Outcome<QueryBlocksForTransferResponse> GrpcEngineService::query_blocks_for_transfer_body(
    const CallFrame& frame, const QueryBlocksForTransferRequest& request) {
  frame.request(": namespace={} hashes={} requester={}", common::clipped(request.namespace_()),
                request.block_hashes_size(), common::clipped(request.requester_id()));
  if (!engine_->rdma_configured()) {
    return std::unexpected(failed_precondition("RDMA transfer engine is not configured"));
  }
  // Views of the request's own hash bytes, and only of those the engine will
  // look at: a request may name far more hashes than the cache holds blocks.
  const std::size_t looked =
      std::min(static_cast<std::size_t>(request.block_hashes_size()), engine_->transfer_query_limit());
  std::vector<core::BlockHashView> hashes;
  hashes.reserve(looked);
  // Hashes past the limit are dropped without an error: with a limit of 1000, a request for 5000
  // has its first 1000 looked up. The index fits an int because it stays below
  // block_hashes_size(). The views point into the request, so they must not outlive it.
  for (std::size_t i = 0; i < looked; ++i) hashes.push_back(hash_view(request.block_hashes(static_cast<int>(i))));
  // The grant holds the entries while the reply is built from them. Its session id goes to the
  // peer, which names it in ReleaseTransferLock to let the blocks go.
  core::TransferLockGrant grant = engine_->query_blocks_for_transfer(
      request.namespace_(), std::span<const core::BlockHashView>(hashes), request.requester_id());
  QueryBlocksForTransferResponse reply;
  *reply.mutable_status() = ok_response_status();
  for (const core::CacheEntry& entry : grant.blocks) *reply.add_blocks() = build_transfer_block_info(entry);
  reply.set_transfer_session_id(grant.session_id);
  reply.set_lock_timeout_secs(lock_timeout_secs(engine_->transfer_lock_timeout()));
  frame.completed("ok found={} session={}", grant.blocks.size(), grant.session_id);
  return reply;
}

// ---- ReleaseTransferLock ----------------------------------------------------------------

void GrpcEngineService::release_transfer_lock(proto::Request<ReleaseTransferLockRequest> request,
                                              proto::Done<ReleaseTransferLockResponse> done) {
  run_call(CallFrame("release_transfer_lock"), std::move(done),
           [this, &request](const CallFrame& frame) -> Outcome<ReleaseTransferLockResponse> {
             frame.request(": session={}", common::clipped(request.message.transfer_session_id()));
             // The reply is OK whatever the count, so a release that freed nothing shows as
             // released_blocks 0 and not as an error status.
             const std::uint64_t released = engine_->release_transfer_lock(request.message.transfer_session_id());
             ReleaseTransferLockResponse reply;
             *reply.mutable_status() = ok_response_status();
             reply.set_released_blocks(released);
             frame.completed("ok released={}", released);
             return reply;
           });
}

}  // namespace nimbra::server::service
