/*
 * Connects callers on any thread to the registration loop through a bounded command queue. start()
 * creates the queue, gives the receiving end to a detached loop task and keeps the sending end in
 * the client. The try_ methods build a command and pass it to enqueue, which sends it or counts it
 * as dropped. The mutex guards only the sender, which stop() takes away and shutdown() copies.
 * Prefix queries bypass the queue and go directly to the port.
 */
#include "core/src/internode/registration_client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/time.h"
#include "core/src/storage/session_id.h"

namespace nimbra::core::internode {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::internode::metaserver_client";
namespace rt = common::rt;

}  // namespace

common::TextResult<std::shared_ptr<RegistrationClient>> RegistrationClient::start(
    RegistrationClientConfig config, std::shared_ptr<MetaServerPort> port, rt::Runtime& runtime) {
  if (config.queue_depth == 0) return std::unexpected(std::string("metaserver queue depth must be at least 1"));
  if (!port) return std::unexpected(std::string("no MetaServer port"));
  // Keeps a 64-bit depth from wrapping to a small value where size_t is narrower.
  const std::size_t depth = static_cast<std::size_t>(std::min<std::uint64_t>(config.queue_depth, SIZE_MAX));
  auto [tx, rx] = rt::mpsc::channel<MetaServerCommand>(depth);
  std::string node_id = new_uuid_v4();
  const metrics::CoreMetrics& metrics = config.metrics ? *config.metrics : metrics::core_metrics();
  // The address and session id are copied here because the client takes over the originals below;
  // both sides must use the same id.
  auto loop = std::make_shared<RegistrationLoop>(port, NodeIdentity{config.advertise_addr, node_id},
                                                 config.timeouts, metrics);
  // Detached: it ends by itself when the queue closes or on Shutdown.
  runtime.spawn([loop, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    // The client keeps no pointer to the loop, so the captured one is what holds it for the task.
    co_await loop->run(std::move(rx));
  });
  NIMBRA_INFO("MetaServer client started (queue_depth={}, addr={})", config.queue_depth, config.metaserver_addr);
  return std::shared_ptr<RegistrationClient>(
      new RegistrationClient(std::move(config), std::move(port), std::move(tx), std::move(node_id)));
}

// metrics_ reads config_, not the parameter, which has been moved from by then. This relies on
// config_ being declared before metrics_.
RegistrationClient::RegistrationClient(RegistrationClientConfig config, std::shared_ptr<MetaServerPort> port,
                                       CommandSender commands, std::string node_id)
    : config_(std::move(config)),
      metrics_(config_.metrics ? *config_.metrics : metrics::core_metrics()),
      port_(std::move(port)),
      node_id_(std::move(node_id)),
      commands_(std::move(commands)) {}

RegistrationClient::~RegistrationClient() = default;

// The send happens under the mutex, so stop() cannot take the sender away halfway; logging waits
// until the lock is released. `full` stays false both for a stopped client and for a closed queue,
// which therefore share the "has exited" branch.
void RegistrationClient::enqueue(MetaServerCommand command, std::size_t count, bool registration) {
  bool full = false;
  {
    common::MutexLock lock(mu_);
    if (commands_) {
      auto sent = commands_->try_send(std::move(command));
      if (sent) {
        (registration ? metrics_.metaserver_registration_blocks : metrics_.metaserver_removal_blocks).add(count);
        return;
      }
      full = sent.error().is_full();
    }
  }
  if (registration) {
    if (full) {
      NIMBRA_WARN("MetaServer registration queue full, dropping {} hashes", count);
    } else {
      NIMBRA_ERROR("MetaServer registration loop has exited, dropping {} hashes", count);
    }
    metrics_.metaserver_registration_queue_full.add(count);
  } else {
    if (full) {
      NIMBRA_WARN("MetaServer removal queue full, dropping {} hashes", count);
    } else {
      NIMBRA_ERROR("MetaServer removal loop has exited, dropping {} hashes", count);
    }
    metrics_.metaserver_removal_queue_full.add(count);
  }
}

void RegistrationClient::try_register_namespace(std::string namespace_,
                                                std::vector<std::vector<std::uint8_t>> hashes) {
  if (hashes.empty()) return;
  // Read before the move below, which empties the vector.
  const std::size_t count = hashes.size();
  InsertHashes command;
  command.groups.emplace_back(std::move(namespace_), std::move(hashes));
  enqueue(std::move(command), count, true);
}

void RegistrationClient::try_unregister(std::span<const common::BlockKey> keys) {
  if (keys.empty()) return;
  RemoveHashes command;
  // Groups appear in the order their namespace is first seen: A/1, B/2, A/3 gives A{1,3} and B{2},
  // queued as one command counting 3 hashes. The linear search suits a small number of namespaces.
  for (const common::BlockKey& key : keys) {
    auto group = std::find_if(command.groups.begin(), command.groups.end(),
                              [&key](const auto& g) { return g.first == key.namespace_; });
    if (group == command.groups.end()) {
      command.groups.emplace_back(key.namespace_, std::vector<Hash>{});
      group = std::prev(command.groups.end());
    }
    group->second.push_back(key.hash);
  }
  enqueue(std::move(command), keys.size(), false);
}

asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> RegistrationClient::query_prefix(
    std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) {
  const std::chrono::milliseconds limit = config_.timeouts.query;
  // The port receives references, which stay valid because this coroutine owns both arguments. The
  // outer timeout bounds a port that overruns the limit it was given.
  auto bounded = co_await rt::timeout(limit, port_->query_prefix_blocks(namespace_, hashes, limit));
  RpcResult<std::vector<NodePrefix>> reply =
      bounded ? std::move(*bounded) : RpcResult<std::vector<NodePrefix>>(std::unexpected(RpcError::timeout(limit)));
  if (!reply) {
    co_return std::unexpected(fmt::format("RPC failed: MetaServer query failed: {}", reply.error().text()));
  }
  // A server cannot hold more leading blocks than were asked about.
  const auto asked = static_cast<std::uint32_t>(std::min<std::size_t>(hashes.size(), UINT32_MAX));
  // With 10 hashes asked, a reported prefix of 12 becomes 10, while 7 stays 7.
  for (NodePrefix& entry : *reply) entry.prefix = std::min(entry.prefix, asked);
  NIMBRA_DEBUG("MetaServer query_prefix: namespace={} nodes={}", common::clipped(namespace_), reply->size());
  co_return std::move(*reply);
}

void RegistrationClient::stop() {
  // Declared before the lock so that it is destroyed after the unlock: the sender is released
  // outside the mutex. A second call swaps in an empty value and changes nothing.
  std::optional<CommandSender> dropped;
  common::MutexLock lock(mu_);
  dropped.swap(commands_);
}

asio::awaitable<void> RegistrationClient::shutdown() {
  std::optional<CommandSender> commands;
  {
    common::MutexLock lock(mu_);
    // Copied so that the mutex is not held across the awaits below. The client's own sender stays
    // in place, so other callers can still enqueue meanwhile.
    commands = commands_;
  }
  if (!commands) co_return;
  auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
  ShutdownLoop command(std::move(ack_tx));
  auto sent = co_await rt::timeout(config_.timeouts.shutdown_send, commands->send(std::move(command)));
  // Releases the copy before the wait, so that this coroutine does not keep the queue open if
  // stop() runs in the meantime.
  commands.reset();
  if (!sent || !*sent) co_return;  // no room for 4 s, or the loop has ended
  auto acked = co_await rt::timeout(config_.timeouts.shutdown_ack, ack_rx.recv());
  (void)acked;  // an acknowledgement, a dropped sender or the time limit: done either way
}

}  // namespace nimbra::core::internode
