/*
 * Runs the node's session with the MetaServer as one sequential task that alternates between due
 * heartbeats and batches of queued commands. Heartbeats set the deadline that run() waits on, and
 * they also reopen the connection after a failed call has dropped it. A batch passes the check in
 * flush() and goes out registrations first, one awaited call at a time. Connection, session flag,
 * deadline and backoff are plain members without a lock, which holds only while a single task runs
 * these coroutines.
 */
#include "core/src/internode/registration_loop.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"

namespace nimbra::core::internode {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::internode::metaserver_client";
namespace rt = common::rt;

// `call`, or RpcError::timeout(limit) when it has not ended by then.
template <class T>
asio::awaitable<RpcResult<T>> bounded(std::chrono::milliseconds limit, asio::awaitable<RpcResult<T>> call) {
  // The connection receives the same limit, but this outer timer also ends a call that ignores it.
  // An empty outer result means the timer won; otherwise the call's own reply or error is passed
  // on unchanged.
  auto result = co_await rt::timeout(limit, std::move(call));
  if (!result) co_return std::unexpected(RpcError::timeout(limit));
  co_return std::move(*result);
}

// One InsertBlockHashes or RemoveBlockHashes call. (An if, not a conditional
// expression: g++ 12 miscompiles a conditional between two awaitables.)
asio::awaitable<RpcResult<RegistrationReply>> registration_call(MetaServerConnection& connection, bool inserts,
                                                               const std::string& namespace_,
                                                               const std::vector<Hash>& hashes,
                                                               const NodeIdentity& self,
                                                               std::chrono::milliseconds limit) {
  // Not a coroutine: it only hands on the connection's awaitable, and its references point into
  // the caller's batch and the loop's identity. send_groups awaits the result within the same
  // expression, while both are alive.
  if (inserts) return connection.insert_block_hashes(namespace_, hashes, self, limit);
  return connection.remove_block_hashes(namespace_, hashes, self, limit);
}

}  // namespace

std::chrono::seconds next_heartbeat_in(std::uint64_t stale_after_secs) {
  // Capping before the conversion keeps huge values within the signed range of seconds. For
  // example, 7200 becomes 3600 and then 1800 s, while 3 halves to 1.
  const std::uint64_t capped = std::min(stale_after_secs, kMaxStaleAfterSecs);
  return std::chrono::seconds(std::max<std::uint64_t>(capped / 2, 1));
}

// metrics is kept as a reference, so it must outlive the loop. The identity is fixed here, which
// is why a reset session comes back under the same id.
RegistrationLoop::RegistrationLoop(std::shared_ptr<MetaServerPort> port, NodeIdentity self,
                                   MetaServerTimeouts timeouts, const metrics::CoreMetrics& metrics)
    : port_(std::move(port)), self_(std::move(self)), timeouts_(timeouts), metrics_(metrics) {}

asio::awaitable<void> RegistrationLoop::run(CommandReceiver commands) {
  state_.next_deadline = rt::Clock::now();  // the first heartbeat goes out at once
  for (;;) {
    // A due heartbeat goes first, so a steady stream of commands never
    // starves the session.
    if (rt::Clock::now() >= state_.next_deadline) {
      const HeartbeatOutcome outcome = co_await send_heartbeat();
      apply(outcome);
      continue;
    }
    // Two layers of result: the outer one is empty when the deadline came first, the inner one
    // when the queue is closed and there is nothing left to read.
    auto received = co_await rt::timeout_at(state_.next_deadline, commands.recv());
    if (!received) continue;  // the deadline: heartbeat on the next turn
    std::optional<MetaServerCommand> command = std::move(*received);
    if (!command) {
      NIMBRA_INFO("MetaServer registration loop shutting down");
      co_return;
    }
    if (auto* shutdown = std::get_if<ShutdownLoop>(&*command)) {
      co_await shut_down(std::move(*shutdown));
      co_return;
    }
    // Joins this command with others from the queue. If a shutdown turns up among them, it is
    // returned in place of the batch.
    auto assembled = assemble_batch(std::move(*command), commands);
    if (auto* shutdown = std::get_if<ShutdownLoop>(&assembled)) {
      co_await shut_down(std::move(*shutdown));  // the batch is discarded
      co_return;
    }
    // Awaited in place, so no command is read while calls are in flight. That is what lets the
    // queue fill up behind a slow MetaServer.
    co_await flush(std::move(std::get<Batch>(assembled)));
  }
}

asio::awaitable<void> RegistrationLoop::shut_down(ShutdownLoop command) {
  // Comes before the acknowledgement, so whoever waits for that knows the attempt is over. It
  // reports failure only through log and counter, so the acknowledgement goes out either way.
  co_await unregister_current_session();
  (void)std::move(command.ack).send(std::monostate{});  // nobody waiting: fine
  NIMBRA_INFO("MetaServer registration loop shutting down");
}

void RegistrationLoop::apply(const HeartbeatOutcome& outcome) {
  if (outcome.accepted) state_.interval = outcome.next_in;
  // Measured from now, after the reply or failure, so the time the call took is not part of the
  // wait.
  state_.next_deadline = rt::Clock::now() + outcome.next_in;
}

HeartbeatOutcome RegistrationLoop::heartbeat_failed() {
  metrics_.metaserver_heartbeat_failures.add(1);
  connection_.reset();
  // Returns the delay from before the doubling: successive failures wait 100, 200, 400 ms and so
  // on up to 25600, then stay at 30000. Dropping the connection makes the next attempt open a new
  // one.
  const std::uint64_t delay = state_.backoff_ms;
  state_.backoff_ms = std::min(state_.backoff_ms * 2, kMaxBackoffMs);
  return HeartbeatOutcome{false, std::chrono::milliseconds(delay)};
}

asio::awaitable<std::expected<void, std::string>> RegistrationLoop::ensure_connected() {
  if (connection_) co_return std::expected<void, std::string>();
  const std::chrono::milliseconds limit = timeouts_.connect;
  // The outer result is the timer's and the inner one the port's, hence the double dereference
  // below. connection_ is set only when both succeeded.
  auto connected = co_await rt::timeout(limit, port_->connect(limit));
  if (!connected) {
    co_return std::unexpected(fmt::format("timed out after {} ms connecting to {}", limit.count(), port_->address()));
  }
  if (!*connected) co_return std::unexpected(std::move(*connected).error());
  connection_ = std::move(**connected);
  co_return std::expected<void, std::string>();
}

asio::awaitable<HeartbeatOutcome> RegistrationLoop::send_heartbeat() {
  if (!connection_) {
    auto connected = co_await ensure_connected();
    if (!connected) {
      NIMBRA_ERROR("Failed to connect to MetaServer: {}",
                   common::clipped(connected.error(), common::kClientMessageLimit));
      co_return heartbeat_failed();
    }
    NIMBRA_INFO("Connected to MetaServer at {}", port_->address());
    // Because a failed heartbeat also drops its connection, the next try reconnects and passes
    // here again. The delay therefore grows only over connects that fail in a row.
    state_.backoff_ms = kInitialBackoffMs;
  }
  auto reply = co_await bounded(timeouts_.heartbeat, connection_->heartbeat_node(self_, timeouts_.heartbeat));
  if (!reply) {
    NIMBRA_WARN("MetaServer heartbeat failed: {}", common::clipped(reply.error().text()));
    if (reply.error().failed_precondition()) {
      NIMBRA_WARN("MetaServer heartbeat rejected current session; resetting node registration: node={} node_id={}",
                  self_.node, self_.node_id);
      metrics_.metaserver_session_resets.add(1);
      // Other failures leave the flag set; flush() is then held back by the missing connection
      // instead.
      state_.established = false;
    }
    co_return heartbeat_failed();
  }
  const std::chrono::seconds next_in = next_heartbeat_in(*reply);
  if (state_.established) {
    NIMBRA_DEBUG("Heartbeat accepted by MetaServer: node={} node_id={} next_in={}s", self_.node, self_.node_id,
                 next_in.count());
  } else {
    NIMBRA_INFO("MetaServer heartbeat established: node={} node_id={} next_in={}s", self_.node, self_.node_id,
                next_in.count());
  }
  state_.established = true;
  state_.backoff_ms = kInitialBackoffMs;
  co_return HeartbeatOutcome{true, next_in};
}

asio::awaitable<void> RegistrationLoop::flush(Batch batch) {
  // Counted before anything is sent, so each way out can report the hashes that were not
  // delivered.
  const std::size_t inserts = hash_count(batch.inserts);
  const std::size_t removes = hash_count(batch.removes);
  auto drop = [&] {
    if (inserts != 0) metrics_.metaserver_registration_failures.add(inserts);
    if (removes != 0) metrics_.metaserver_removal_failures.add(removes);
  };
  // The gate: send only over an established session.
  if (!state_.established || !connection_) {
    // Before the deadline the batch is dropped rather than used to force an early retry, which
    // would defeat the backoff. Once the deadline has passed during the wait for commands, the
    // heartbeat is sent here and may still save the batch.
    if (rt::Clock::now() < state_.next_deadline) {
      drop();
      co_return;
    }
    const HeartbeatOutcome outcome = co_await send_heartbeat();
    // Moves the deadline on; without it run() would send a second heartbeat right after this
    // flush.
    apply(outcome);
    if (!outcome.accepted) {
      drop();
      co_return;
    }
  }
  const bool registered = co_await send_groups(batch.inserts, true);
  if (!registered) {
    if (removes != 0) metrics_.metaserver_removal_failures.add(removes);  // no withdrawal of this batch is sent
    co_return;
  }
  // The result is not needed: nothing of the batch follows, and send_groups has counted its own
  // failures.
  co_await send_groups(batch.removes, false);
}

asio::awaitable<bool> RegistrationLoop::send_groups(PendingMap& groups, bool inserts) {
  const char* const call = inserts ? "insert_block_hashes" : "remove_block_hashes";
  const otel::U64Counter& failures =
      inserts ? metrics_.metaserver_registration_failures : metrics_.metaserver_removal_failures;
  std::size_t unsent = hash_count(groups);
  for (auto& [namespace_, hashes] : groups) {
    const std::chrono::milliseconds limit = timeouts_.registration;
    // Dereferencing is valid because flush() lets a batch through only with a connection held, and
    // the one place below that drops it also leaves the loop.
    auto reply = co_await bounded(limit, registration_call(*connection_, inserts, namespace_, hashes, self_, limit));
    if (!reply) {
      NIMBRA_ERROR("MetaServer {} failed (namespace={}, count={}): {}", call, common::clipped(namespace_),
                   hashes.size(), common::clipped(reply.error().text()));
      if (reply.error().failed_precondition()) {
        NIMBRA_WARN("MetaServer {} rejected current session; resetting node registration: node={} node_id={}",
                    inserts ? "insert" : "remove", self_.node, self_.node_id);
        metrics_.metaserver_session_resets.add(1);
        state_.established = false;
      }
      failures.add(unsent);  // this group and those never sent
      connection_.reset();
      co_return false;
    }
    // Taken off before the refusal check, so a refused group is not counted again if a later call
    // fails. With A (2) refused and B (3) failing, the counter gets 2 and then 3, together 5.
    unsent -= hashes.size();
    if (!reply->succeeded()) {
      NIMBRA_WARN("MetaServer {} refused (namespace={}, count={}): {}", call, common::clipped(namespace_),
                  hashes.size(), common::clipped(reply->message));
      failures.add(hashes.size());
      continue;
    }
    if (inserts) {
      NIMBRA_DEBUG("Registered {} block hashes with MetaServer (namespace={}, inserted={})", hashes.size(),
                   common::clipped(namespace_), reply->count);
    } else {
      NIMBRA_DEBUG("Removed {} block hashes from MetaServer (namespace={}, removed={})", hashes.size(),
                   common::clipped(namespace_), reply->count);
    }
  }
  co_return true;
}

asio::awaitable<void> RegistrationLoop::unregister_current_session() {
  // Reconnects if an earlier failure dropped the connection, and does so whether or not the
  // session is believed established. Connect and call have separate limits, so the two can add up.
  auto connected = co_await ensure_connected();
  if (!connected) {
    NIMBRA_WARN("Failed to connect to MetaServer for unregister: {}",
                common::clipped(connected.error(), common::kClientMessageLimit));
    metrics_.metaserver_unregister_failures.add(1);
    co_return;
  }
  auto reply = co_await bounded(timeouts_.unregister, connection_->unregister_node(self_, timeouts_.unregister));
  if (!reply) {
    if (reply.error().timed_out()) {
      NIMBRA_WARN("MetaServer unregister_node timed out");
    } else {
      NIMBRA_WARN("MetaServer unregister_node failed: {}", common::clipped(reply.error().text()));
    }
    metrics_.metaserver_unregister_failures.add(1);
    co_return;
  }
  NIMBRA_DEBUG("Unregistered MetaServer node session: node={} removed_owners={}", self_.node, *reply);
}

}  // namespace nimbra::core::internode
