// RegistrationLoop: the one task that talks to the MetaServer for the
// registration side of the MetaServer client.
//
// It owns this server's node session: heartbeats name the node (the
// advertised address) and a session id made once per loop; the MetaServer's
// stale_after_secs sets the next heartbeat (half of it, at least 1 s, at most
// half an hour). Queued commands become one InsertBlockHashes and one
// RemoveBlockHashes call per namespace of each batch (registrations first),
// sent only while the session is believed established; a batch that arrives
// while it is not and no heartbeat is due yet is counted and dropped. A
// FAILED_PRECONDITION from the MetaServer means it no longer knows the
// session: the next heartbeat establishes it again under the same id, and
// nothing dropped before is registered again. Only heartbeats back off (100 ms
// doubling to 30 s; a successful connect resets it); a failed registration or
// withdrawal call drops its connection, so batches are dropped until the next
// heartbeat succeeds. A reply whose status reports failure counts its hashes
// as failed (no retry; the connection stays).
//
// Every call is bounded (MetaServerTimeouts): a MetaServer that accepts a
// call and never answers costs one failed call per limit, never the loop.
//
// The loop ends when its queue closes (every sender gone; no unregistration)
// or on a Shutdown command: it discards the batch being assembled,
// unregisters the session (the call bounded by 3 s), acknowledges and ends;
// commands behind the Shutdown are never read.
//
// Thread safety: one task owns the loop and everything in it.
//
// Log target: nimbra_core::internode::metaserver_client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/src/runtime/time.h"
#include "core/src/internode/metaserver_command.h"
#include "core/src/internode/metaserver_port.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core::internode {

// The bounds on every call to the MetaServer.
struct MetaServerTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds heartbeat{5000};
  std::chrono::milliseconds registration{5000};  // one InsertBlockHashes or RemoveBlockHashes call
  std::chrono::milliseconds query{5000};         // one QueryPrefixBlocks call
  std::chrono::milliseconds unregister{3000};
  std::chrono::milliseconds shutdown_send{4000};  // waiting for queue room at shutdown
  std::chrono::milliseconds shutdown_ack{4000};   // waiting for the loop's acknowledgement
};

// The largest stale_after_secs taken from the MetaServer.
inline constexpr std::uint64_t kMaxStaleAfterSecs = 3600;

// stale_after_secs / 2 whole seconds, at least 1 s; stale_after_secs is
// capped at kMaxStaleAfterSecs first.
std::chrono::seconds next_heartbeat_in(std::uint64_t stale_after_secs);

struct HeartbeatState {
  common::rt::Clock::duration interval = std::chrono::seconds(1);
  common::rt::Clock::time_point next_deadline;
  std::uint64_t backoff_ms = 100;
  bool established = false;
};

struct HeartbeatOutcome {
  bool accepted = false;
  common::rt::Clock::duration next_in{};  // accepted: next heartbeat; failed: retry delay
};

class RegistrationLoop {
 public:
  static constexpr std::uint64_t kInitialBackoffMs = 100;
  static constexpr std::uint64_t kMaxBackoffMs = 30000;

  RegistrationLoop(std::shared_ptr<MetaServerPort> port, NodeIdentity self, MetaServerTimeouts timeouts,
                   const metrics::CoreMetrics& metrics);

  // The task body; see the header comment.
  asio::awaitable<void> run(CommandReceiver commands);

  const NodeIdentity& identity() const { return self_; }

 private:
  asio::awaitable<HeartbeatOutcome> send_heartbeat();
  void apply(const HeartbeatOutcome& outcome);
  HeartbeatOutcome heartbeat_failed();
  asio::awaitable<void> flush(Batch batch);
  // Sends one kind of a batch; false when a call failed (the rest counted).
  asio::awaitable<bool> send_groups(PendingMap& groups, bool inserts);
  asio::awaitable<void> unregister_current_session();
  asio::awaitable<void> shut_down(ShutdownLoop command);
  // Opens a connection when none is held; the failure text otherwise.
  asio::awaitable<std::expected<void, std::string>> ensure_connected();

  const std::shared_ptr<MetaServerPort> port_;
  const NodeIdentity self_;
  const MetaServerTimeouts timeouts_;
  const metrics::CoreMetrics& metrics_;
  std::unique_ptr<MetaServerConnection> connection_;
  HeartbeatState state_;
};

}  // namespace nimbra::core::internode
