// What the remote block fetch uses of its neighbours outside this module: the
// peer servers' nimbra.Engine methods (PeerClient) and the RDMA transfer
// engine's connection and read operations (RdmaFetchEngine). The server
// adapts the generated gRPC client and the transfer engine to these; tests
// use fakes.
//
// Contract for PeerClient implementations:
//  - every call is bounded by the time limit it is given: once it passes, the
//    call is cancelled and fails with PeerCallError::timed_out set;
//  - other failures carry the gRPC status's display text;
//  - a QueryBlocksForTransfer reply longer than the call's `reply_limit`
//    bytes fails the call (OUT_OF_RANGE) before it is decoded; one longer
//    than any peer may send is refused by the channel (RESOURCE_EXHAUSTED);
//  - calls may run concurrently on one client.
//
// Contract for RdmaFetchEngine implementations:
//  - get_or_prepare, complete_handshake, abort_handshake and
//    invalidate_connection follow the engine's own rules: after kNeedsHandshake
//    exactly one of complete_handshake (success) or abort_handshake follows
//    with the same peer and metadata; they may block briefly (queue-pair set-up).
//  - batch_read never waits for a transfer. On success it returns one
//    receiver per batch handed to the queue pairs. When it fails after some
//    batches were handed over, `posted` still holds their receivers, so that
//    the caller can keep the local memory until they have answered (and
//    `linger` covers batches whose receivers it could not keep). Every
//    receiver answers (a byte count or an error) or closes once its batch has
//    completed or was flushed; afterwards no byte lands in local memory.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/runtime/oneshot.h"

namespace nimbra::core::backing {

using Hash = std::vector<std::uint8_t>;

// One failed call to a peer.
struct PeerCallError {
  bool timed_out = false;
  std::string text;  // the gRPC status's display text (empty when timed out)

  static PeerCallError timeout() { return PeerCallError{true, {}}; }
  static PeerCallError status(std::string text) { return PeerCallError{false, std::move(text)}; }
  // The status text (it may carry the peer's own text: clipped as
  // common::clip does), or "no reply within the time limit".
  std::string display_text() const;
};

struct PeerStatus {
  bool ok = false;
  std::string message;
};

// One slot of a locked block in the peer's registered pinned memory; V is
// 0/0 for a slot without a separate V segment.
struct PeerSlot {
  std::uint64_t k_ptr = 0;
  std::uint64_t k_size = 0;
  std::uint64_t v_ptr = 0;
  std::uint64_t v_size = 0;
  std::uint32_t numa_node = 0;  // the peer's node; all ones: unknown
};

struct PeerBlock {
  Hash hash;
  std::vector<PeerSlot> slots;
};

// A QueryBlocksForTransfer reply, as the peer sent it (untrusted).
struct PeerLockReply {
  std::optional<PeerStatus> status;
  std::vector<PeerBlock> blocks;
  std::string transfer_session_id;
  std::uint32_t lock_timeout_secs = 0;
};

class PeerClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~PeerClient() = default;
  // The peer's connection metadata bytes (the reply's status is not read).
  virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, PeerCallError>> rdma_handshake(
      std::string requester_id, std::vector<std::uint8_t> metadata, Duration limit) = 0;
  virtual asio::awaitable<std::expected<PeerLockReply, PeerCallError>> query_blocks_for_transfer(
      std::string namespace_, std::vector<Hash> hashes, std::string requester_id, std::size_t reply_limit,
      Duration limit) = 0;
  // The reply is not read.
  virtual asio::awaitable<std::expected<void, PeerCallError>> release_transfer_lock(std::string session_id,
                                                                                   Duration limit) = 0;
};

// A client over a lazily connecting channel to the URL ("http://host:port"),
// or the text of why the URL is not usable. Makes no connection itself.
using PeerClientFactory =
    std::function<std::expected<std::shared_ptr<PeerClient>, std::string>(const std::string& url)>;

// One RDMA read: from the peer's `remote_addr` into local registered memory.
struct TransferDesc {
  std::uint64_t local_addr = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t len = 0;
  friend bool operator==(const TransferDesc&, const TransferDesc&) = default;
};

// The local connection metadata of one handshake attempt: its encoded bytes
// (sent to the peer) and the engine's own value (handed back unchanged).
struct LocalHandshake {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const void> engine_value;
};

struct PrepareOutcome {
  enum class Kind : std::uint8_t { kEstablished, kInProgress, kNeedsHandshake };
  Kind kind = Kind::kEstablished;
  LocalHandshake local;  // kNeedsHandshake only
};

// Why complete_handshake failed: the peer's metadata did not decode, or the
// engine refused it. `text` is the transfer error's display text.
struct CompleteFailure {
  bool decode = false;
  std::string text;
};

// A batch's answer: its byte count, or the transfer error's display text.
using BatchReply = std::expected<std::uint64_t, std::string>;
using BatchReceiver = common::rt::oneshot::Receiver<BatchReply>;

struct BatchSubmission {
  std::vector<BatchReceiver> posted;   // the batches handed to queue pairs
  std::optional<std::string> error;    // the transfer error's display text
  // After an error: how long batches the engine may have posted without
  // handing back their receivers can still write into local memory (0: none
  // can).
  std::chrono::milliseconds linger{0};
};

class RdmaFetchEngine {
 public:
  virtual ~RdmaFetchEngine() = default;
  // Error: the transfer error's display text.
  virtual std::expected<PrepareOutcome, std::string> get_or_prepare(const std::string& peer) = 0;
  // Decodes the peer's metadata and connects the prepared queue pairs.
  virtual std::expected<void, CompleteFailure> complete_handshake(const std::string& peer,
                                                                  const LocalHandshake& local,
                                                                  std::span<const std::uint8_t> remote) = 0;
  virtual void abort_handshake(const std::string& peer, const LocalHandshake& local) = 0;
  virtual void invalidate_connection(const std::string& peer) = 0;
  virtual BatchSubmission batch_read(const std::string& peer, std::span<const TransferDesc> descs) = 0;
};

}  // namespace nimbra::core::backing
