// TransferEngine: the server's RDMA engine over the NICs named on the
// command line.
//
// It opens every NIC (RcRuntime), registers host memory on all of them, sets
// up reliable-connected queue pairs towards peer servers from exchanged
// HandshakeMetadata, and runs batched one-sided reads and writes on those
// queue pairs (each with its own "nimbra-rc-session" worker thread).
//
// Peers are keyed by their advertised address text, the same on both
// servers, so one connection per pair of servers serves both directions. All
// per-NIC connection state (queue pairs, the peer's memory regions) is keyed
// by that text as well.
//
// Connection life cycle for one peer:
//   get_or_prepare(peer) -> Established | InProgress | NeedsHandshake
//   NeedsHandshake is a guard holding the local metadata to send. Finish it
//   with complete(remote) (success, or failure followed by an abort) or
//   abort(); a NeedsHandshake destroyed without either (its caller failed or
//   was cancelled) aborts the attempt, so a peer is never left in progress.
//   complete_handshake / abort_handshake are the same steps by peer name.
//   invalidate_connection(peer) drops an established connection.
//
// Memory: register_memory registers each host range on every NIC with local
// write and remote read access (peers only ever read; a Write against such a
// region fails with a remote access error). unregister_memory undoes it as
// soon as no batch in flight holds the registration.
//
// Batches: batch_transfer_async spreads descriptors over the NICs (NUMA aware)
// and the connection's queue pairs, sends one command per queue pair and
// returns one reply receiver per command at once. The caller keeps every
// descriptor's local memory alive until all receivers have answered; a batch
// answers only after every request it posted has completed or been flushed,
// or after the completion deadline has passed, in which case its queue pair
// is moved to the error state and the connection is invalidated.
//
// Thread safety: every method may be called from any thread at once. One
// engine mutex guards the connection state and is held only for map updates;
// queue-pair creation, connection and verbs registration run outside it, and
// queue pairs are released after it is dropped.
// Lifetime: created by create() and shared; dropping the last handle drops
// all queue pairs (their workers answer what is queued, then end), memory
// registrations and NICs. The VerbsApi table must outlive the engine and
// every receiver it handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/runtime/oneshot.h"
#include "transfer/src/engine/handshake_metadata.h"
#include "transfer/src/engine/transfer_types.h"
#include "transfer/src/error/transfer_error.h"

namespace nimbra::transfer {

struct VerbsApi;
struct EngineState;
class TransferEngine;

struct EngineOptions {
  // How long one batch may wait for completions of the requests it posted.
  // Well above the NIC's own retry time (timeout 14, retry count 7: about
  // half a second); past it the batch fails and its connection is dropped.
  std::chrono::milliseconds completion_deadline{10'000};
  // Root of sysfs, for the NICs' NUMA nodes and thread pinning.
  std::filesystem::path sys_root = "/sys";
};

// The peer is connected.
struct Established {};
// Another handshake with the peer is under way; give up for this call.
struct InProgress {};

// A handshake attempt in progress: queue pairs created and pending, the peer
// marked in progress. Move-only guard; see the contract above.
class [[nodiscard]] NeedsHandshake {
 public:
  NeedsHandshake(NeedsHandshake&& other) noexcept;
  NeedsHandshake& operator=(NeedsHandshake&& other) noexcept;
  NeedsHandshake(const NeedsHandshake&) = delete;
  NeedsHandshake& operator=(const NeedsHandshake&) = delete;
  ~NeedsHandshake();  // aborts an attempt neither completed nor aborted

  // The local metadata to send to the peer.
  const HandshakeMetadata& local() const { return local_; }
  const std::string& peer() const { return peer_; }

  // Connects the prepared queue pairs to the peer's endpoints and records the
  // connection; on failure the attempt is aborted. Either way the guard is
  // spent afterwards.
  [[nodiscard]] TransferStatus complete(const HandshakeMetadata& remote);
  // Gives the attempt up (no effect on a spent guard).
  void abort();

 private:
  friend class TransferEngine;
  NeedsHandshake(std::shared_ptr<TransferEngine> engine, std::string peer, HandshakeMetadata local)
      : engine_(std::move(engine)), peer_(std::move(peer)), local_(std::move(local)) {}

  std::shared_ptr<TransferEngine> engine_;  // null once spent
  std::string peer_;
  HandshakeMetadata local_;
};

using PrepareOutcome = std::variant<Established, InProgress, NeedsHandshake>;

// The result of one queue pair's batch: bytes moved, or the failure.
using BatchReply = TransferResult<std::uint64_t>;
// nullopt from the receiver: the worker dropped the command unanswered.
using BatchReceiver = common::rt::oneshot::Receiver<BatchReply>;

class TransferEngine : public std::enable_shared_from_this<TransferEngine> {
 public:
  // Opens each named NIC in order (names are used as given; a blank one
  // fails with "nic_name is empty"). `verbs` null: VerbsApi::system().
  [[nodiscard]] static TransferResult<std::shared_ptr<TransferEngine>> create(
      std::span<const std::string> nic_names, std::size_t qps_per_peer, EngineOptions options = {},
      const VerbsApi* verbs = nullptr);

  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // ---- connections ----
  [[nodiscard]] TransferResult<PrepareOutcome> get_or_prepare(std::string_view peer);
  // `local` is the metadata of this attempt's NeedsHandshake. After a failure
  // the caller calls abort_handshake (NeedsHandshake::complete does).
  [[nodiscard]] TransferStatus complete_handshake(std::string_view peer, const HandshakeMetadata& local,
                                                  const HandshakeMetadata& remote);
  void abort_handshake(std::string_view peer, const HandshakeMetadata& local);
  [[nodiscard]] std::optional<HandshakeMetadata> local_meta_for(std::string_view peer) const;
  void invalidate_connection(std::string_view peer);
  // Connected peers summed over NICs (not multiplied by queue pairs per peer).
  [[nodiscard]] std::size_t num_qps() const;

  // ---- memory and transfers ----
  [[nodiscard]] TransferStatus register_memory(std::span<const HostRegion> regions);
  [[nodiscard]] TransferStatus unregister_memory(std::span<const std::uint64_t> bases);
  [[nodiscard]] TransferResult<std::vector<BatchReceiver>> batch_transfer_async(
      TransferOp op, std::string_view peer, std::span<const TransferDesc> descs);

  std::size_t nic_count() const;
  std::size_t qps_per_peer() const;

 private:
  explicit TransferEngine(std::unique_ptr<EngineState> state);
  // Drops the peer's connection if it is still the one of `generation`
  // (0: whichever is stored).
  void invalidate_generation(std::string_view peer, std::uint64_t generation);

  std::unique_ptr<EngineState> state_;
};

}  // namespace nimbra::transfer
