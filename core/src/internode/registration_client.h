// RegistrationClient: the MetaServer client of the storage engine, over a
// MetaServerPort (the server hands in its gRPC adapter).
//
// Registrations and withdrawals go through one bounded queue of commands
// (capacity counted in commands, not hashes) to the registration loop
// (registration_loop.h), a detached task started by start(). Producers never
// wait: a full queue drops the command with a warn line, an ended loop with an
// error line, and both add the hashes to the matching queue-full counter; an
// accepted command adds them to nimbra_metaserver_registration_blocks or
// nimbra_metaserver_removal_blocks at once (before anything is sent).
//
// query_prefix() does not use the queue: one bounded QueryPrefixBlocks call
// on the port's own channel. Prefix lengths above the number of hashes asked
// are clamped to it.
//
// shutdown() queues the Shutdown command (waiting at most 4 s for room) and
// waits at most 4 s for the loop's acknowledgement, which comes after the
// loop has tried to unregister the node session. stop() and dropping the
// last handle close the queue instead: the loop ends without unregistering.
// After either, every enqueue takes the "loop has exited" branch.
//
// Thread safety: every method may be called from any thread; query_prefix
// calls run concurrently.
//
// Log target: nimbra_core::internode::metaserver_client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/error/result.h"
#include "common/src/runtime/runtime.h"
#include "common/src/sync/mutex.h"
#include "core/src/internode/metaserver_client.h"
#include "core/src/internode/metaserver_command.h"
#include "core/src/internode/metaserver_port.h"
#include "core/src/internode/registration_loop.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core::internode {

struct RegistrationClientConfig {
  std::string metaserver_addr;
  // The node name sent with every registration call.
  std::string advertise_addr;
  // Capacity of the command queue; at least 1.
  std::uint64_t queue_depth = 256;
  MetaServerTimeouts timeouts;
  // Null: metrics::core_metrics().
  const metrics::CoreMetrics* metrics = nullptr;
};

class RegistrationClient final : public MetaServerClient {
 public:
  // Starts the registration loop on `runtime` (its first heartbeat goes out
  // at once) and logs "MetaServer client started (queue_depth={}, addr={})".
  // Fails, starting nothing, for a queue depth of 0.
  [[nodiscard]] static common::TextResult<std::shared_ptr<RegistrationClient>> start(
      RegistrationClientConfig config, std::shared_ptr<MetaServerPort> port, common::rt::Runtime& runtime);

  ~RegistrationClient() override;
  RegistrationClient(const RegistrationClient&) = delete;
  RegistrationClient& operator=(const RegistrationClient&) = delete;

  void try_register_namespace(std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) override;
  void try_unregister(std::span<const common::BlockKey> keys) override;
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) override;
  void stop() override;
  asio::awaitable<void> shutdown() override;

  // The session id sent with every registration call.
  const std::string& node_id() const { return node_id_; }

 private:
  RegistrationClient(RegistrationClientConfig config, std::shared_ptr<MetaServerPort> port, CommandSender commands,
                     std::string node_id);

  // Queues `command` without waiting; on failure logs and counts `count`
  // hashes as dropped.
  void enqueue(MetaServerCommand command, std::size_t count, bool registration);

  const RegistrationClientConfig config_;
  const metrics::CoreMetrics& metrics_;
  const std::shared_ptr<MetaServerPort> port_;
  const std::string node_id_;
  mutable common::Mutex mu_;
  std::optional<CommandSender> commands_ NIMBRA_GUARDED_BY(mu_);  // empty once stopped
};

}  // namespace nimbra::core::internode
