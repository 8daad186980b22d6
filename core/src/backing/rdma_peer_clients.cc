/*
 * Checks peer addresses, caches a client per address text, and brings up RDMA connections under a
 * per-peer permit. ensure_connected takes the peer's cell from ConnectGroup, and the permit holder
 * runs connect_attempt: the engine prepares, the cached client carries the handshake bytes to the
 * peer, and finish_handshake gives the reply to the engine. Preparing and completing run through
 * spawn_blocking. Once the engine has handed out a local handshake, a failed attempt must abort it
 * before returning its error.
 */
#include "core/src/backing/rdma_peer_clients.h"

#include <cctype>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/text/client_text.h"

namespace nimbra::core::backing {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma_fetch";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The longest host name DNS can carry, and the longest text of an IPv6
// address: six groups and an IPv4 address, "ffff:ffff:ffff:ffff:ffff:ffff:
// 255.255.255.255". So no usable node name is longer than "http://", 253
// bytes, ':' and five digits: 266 bytes.
constexpr std::size_t kHostNameMax = 253;
constexpr std::size_t kIpv6TextMax = 45;

// Checks length and character set only, and also serves IPv4 addresses. Because ':' is refused, an
// unbracketed IPv6 address such as "::1:7000", split into "::1" and "7000", fails here.
bool host_name_ok(std::string_view host) {
  if (host.empty() || host.size() > kHostNameMax) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool ipv6_ok(std::string_view host) {
  if (host.empty() || host.size() > kIpv6TextMax) return false;
  for (const char c : host) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return host.find(':') != std::string_view::npos;
}

bool port_ok(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so the end pointer must reach the
  // end of the text: "80a" parses as 80 but is refused. "00080" passes as 80.
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::string PeerCallError::display_text() const {
  return timed_out ? "no reply within the time limit" : common::clip(text);
}

bool is_peer_address(std::string_view address) {
  if (address.starts_with(kHttp)) address.remove_prefix(kHttp.size());
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    return ipv6_ok(address.substr(1, close - 1)) && port_ok(address.substr(close + 2));
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  return host_name_ok(address.substr(0, colon)) && port_ok(address.substr(colon + 1));
}

std::string peer_url(std::string_view address) {
  if (address.starts_with(kHttp) || address.starts_with(kHttps)) return std::string(address);
  return fmt::format("{}{}", kHttp, address);
}

PeerClientCache::Shard& PeerClientCache::shard_for(const std::string& remote) {
  return shards_[std::hash<std::string>{}(remote) % kShards];
}

// The factory runs with no lock held, so a slow one doesn't hold up other peers in the shard. Two
// callers that miss together each make a client and return their own; the later insert stays
// cached, and the replaced client lives until its last holder lets go.
std::expected<std::shared_ptr<PeerClient>, std::string> PeerClientCache::get_or_create_channel(
    const std::string& remote) {
  Shard& shard = shard_for(remote);
  {
    common::ReaderLock lock(shard.mu);
    if (auto it = shard.clients.find(remote); it != shard.clients.end()) return it->second;
  }
  auto made = factory_ ? factory_(peer_url(remote))
                       : std::expected<std::shared_ptr<PeerClient>, std::string>(
                             std::unexpected(std::string("no peer client in this build")));
  if (!made) return std::unexpected(fmt::format("invalid remote address: {}", made.error()));
  if (!*made) return std::unexpected(std::string("invalid remote address: no client was made"));
  common::WriterLock lock(shard.mu);
  shard.clients.insert_or_assign(remote, *made);  // one made meanwhile is replaced
  return *made;
}

std::shared_ptr<ConnectGroup::Cell> ConnectGroup::cell_for(const std::string& remote) {
  common::MutexLock lock(mu_);
  auto& cell = cells_[remote];
  if (!cell) cell = std::make_shared<Cell>();
  return cell;
}

void ConnectGroup::forget(const std::string& remote, const std::shared_ptr<Cell>& cell) {
  common::MutexLock lock(mu_);
  // Compares the cell, not just the name: after an earlier removal the name may hold a newer cell,
  // and erasing that would let a second attempt start beside the one using it.
  if (auto it = cells_.find(remote); it != cells_.end() && it->second == cell) cells_.erase(it);
}

std::size_t ConnectGroup::size() {
  common::MutexLock lock(mu_);
  return cells_.size();
}

namespace rdma_fetch {
namespace {

// One connection attempt (the caller holds the peer's permit).
asio::awaitable<std::expected<void, std::string>> connect_attempt(std::shared_ptr<RdmaFetchEngine> engine,
                                                                   std::string remote, std::string requester_id,
                                                                   PeerClientCache& peer_clients,
                                                                   PeerCallLimits limits) {
  auto prepare_fn = [engine, remote] { return engine->get_or_prepare(remote); };
  std::expected<PrepareOutcome, std::string> prepared = co_await common::rt::spawn_blocking(std::move(prepare_fn));
  if (!prepared) co_return std::unexpected(fmt::format("RDMA prepare: {}", prepared.error()));
  switch (prepared->kind) {
    case PrepareOutcome::Kind::kEstablished:
      co_return std::expected<void, std::string>{};
    case PrepareOutcome::Kind::kInProgress:
      // No rollback: this call was given no local handshake to abort.
      co_return std::unexpected(std::string("handshake to this peer already in progress"));
    case PrepareOutcome::Kind::kNeedsHandshake:
      break;
  }
  const LocalHandshake local = std::move(prepared->local);
  // From here on a failure must abort the prepared handshake. The captures are references, so
  // roll_back is called only within this frame, and remote and local are copied, not moved, into
  // the later steps to stay intact for it.
  auto roll_back = [&engine, &remote, &local] { engine->abort_handshake(remote, local); };

  auto client = peer_clients.get_or_create_channel(remote);
  if (!client) {
    roll_back();
    co_return std::unexpected(std::move(client).error());
  }
  std::vector<std::uint8_t> local_bytes = local.bytes;
  std::string requester = std::move(requester_id);
  std::expected<std::vector<std::uint8_t>, PeerCallError> reply =
      co_await (*client)->rdma_handshake(std::move(requester), std::move(local_bytes), limits.handshake);
  if (!reply) {
    roll_back();
    co_return std::unexpected(fmt::format("RdmaHandshake RPC failed: {}", reply.error().display_text()));
  }
  // Owns copies: the blocking call may outlive this frame when the task is aborted.
  auto finish_fn = [engine, remote, local, meta = std::move(*reply)] {
    return finish_handshake(*engine, remote, local, meta);
  };
  std::expected<void, std::string> finished = co_await common::rt::spawn_blocking(std::move(finish_fn));
  if (!finished) {
    roll_back();
    co_return std::unexpected(std::move(finished).error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Doesn't roll back itself; connect_attempt does that for an error returned from here. The decode
// flag decides whether the engine's text gets the "invalid metadata" prefix or passes unchanged.
std::expected<void, std::string> finish_handshake(RdmaFetchEngine& engine, const std::string& remote,
                                                  const LocalHandshake& local,
                                                  std::span<const std::uint8_t> remote_meta) {
  if (remote_meta.empty()) return std::unexpected(std::string("server returned empty handshake_metadata"));
  auto completed = engine.complete_handshake(remote, local, remote_meta);
  if (!completed) {
    if (completed.error().decode) return std::unexpected(fmt::format("invalid metadata: {}", completed.error().text));
    return std::unexpected(std::move(completed.error().text));
  }
  return {};
}

// The first caller takes the only permit and connects; the others wait, then find initialised set
// and return without a handshake. After a failure the flag stays false, so the next waiter makes
// its own attempt. peer_clients and connect_group are references and must outlive the coroutine.
asio::awaitable<std::expected<void, std::string>> ensure_connected(std::shared_ptr<RdmaFetchEngine> engine,
                                                                    std::string remote, std::string requester_id,
                                                                    PeerClientCache& peer_clients,
                                                                    ConnectGroup& connect_group,
                                                                    PeerCallLimits limits) {
  const std::shared_ptr<ConnectGroup::Cell> cell = connect_group.cell_for(remote);
  if (cell->initialised.load(std::memory_order_acquire)) co_return std::expected<void, std::string>{};
  common::rt::Permit permit = co_await cell->permit.acquire();
  if (cell->initialised.load(std::memory_order_acquire)) co_return std::expected<void, std::string>{};
  std::expected<void, std::string> outcome =
      co_await connect_attempt(std::move(engine), remote, std::move(requester_id), peer_clients, limits);
  if (outcome) {
    // With the entry gone, a later fetch gets a fresh cell and asks the engine again instead of
    // relying on an old flag. Callers already waiting still hold this cell and learn of the
    // success from the store below.
    connect_group.forget(remote, cell);
    cell->initialised.store(true, std::memory_order_release);
  }
  co_return outcome;  // the permit goes back here
}

void spawn_release_lock(std::shared_ptr<PeerClient> client, std::string transfer_session_id,
                        PeerClient::Duration limit) {
  if (transfer_session_id.empty() || !client) return;
  // The captures live in the closure, not in the coroutine frame. So the closure itself is moved
  // into spawn; calling it here and passing on the awaitable would leave client and session
  // dangling once this function returns.
  auto release = [client = std::move(client), session = std::move(transfer_session_id),
                  limit]() -> asio::awaitable<void> {
    std::expected<void, PeerCallError> released = co_await client->release_transfer_lock(session, limit);
    if (!released) {
      NIMBRA_WARN("ReleaseTransferLock failed for session {}: {}", common::clipped(session),
                  released.error().display_text());
    }
  };
  common::rt::spawn(std::move(release)).detach();
}

}  // namespace rdma_fetch
}  // namespace nimbra::core::backing
