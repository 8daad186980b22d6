// Channels of the protocol's clients: one plain-text HTTP/2 connection to one
// address given as a URI ("http://10.0.0.7:50055", "http://node-a:50056").
//
// Every channel is set up alike: requests are never compressed and compressed
// replies are refused (identity is the only coding), retries and keepalive
// pings are off. A failed connection is tried again on the next call after a
// short backoff (at most 1 s), so a peer that comes back is reached quickly.
//
// Replies are bounded three times, each against the channel's receive limit
// (ChannelConfig::receive_limit, the largest reply the client's protocol
// allows) or the call's own:
//  - gRPC's receive limit: a longer message fails the call with
//    RESOURCE_EXHAUSTED "Received message larger than max (N vs. L)".
//    gRPC checks it only once it holds the whole message, so
//  - the channel's memory quota (channel_memory_quota(), twice the receive
//    limit, or a quota several channels share, ChannelConfig::memory_quota)
//    bounds what gRPC holds for the channel meanwhile: once replies still
//    arriving have spent it, gRPC resets a stream and its call fails
//    RESOURCE_EXHAUSTED "Buffers full".
//  - Each call then judges what it got against its own, possibly smaller,
//    limit (see unary_call.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/resource_quota.h>

#include "proto/src/client/unary_call.h"

namespace nimbra::proto {

struct ChannelConfig {
  // How long one connection attempt may take; the stack's default (20 s)
  // when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest reply message the channel takes: by default what the calls
  // accept unless they set their own limit (kClientReceiveLimit, the
  // MetaServer client's). Values beyond INT_MAX count as INT_MAX.
  std::size_t receive_limit = kClientReceiveLimit;
  // The quota gRPC's memory for the channel is drawn from, shared with the
  // other channels given it (it must outlive the call that makes the
  // channel; gRPC keeps its own reference). Absent: a quota of the channel's
  // own, channel_memory_quota(receive_limit). Making a quota takes gRPC's
  // global lock, so channels made on threads that must not block share one
  // made beforehand.
  const grpc::ResourceQuota* memory_quota = nullptr;
};

// The connect timeout of channels to peer servers.
inline constexpr std::chrono::milliseconds kPeerConnectTimeout{5000};

// The memory gRPC may hold for a channel of this receive limit: twice the
// limit, so a reply at the limit is taken while the next one arrives.
[[nodiscard]] constexpr std::size_t channel_memory_quota(std::size_t receive_limit) {
  return 2 * std::min<std::size_t>(receive_limit, INT_MAX);
}

// The gRPC target for a URI with scheme "http", a host (name, IPv4 address
// or bracketed IPv6 address) and an optional port (80 when absent), with no
// path beyond "/". Anything else is refused with a text saying why; so is
// "https", as these channels have no TLS.
[[nodiscard]] std::expected<std::string, std::string> grpc_target_for_uri(std::string_view uri);

// A channel that connects on its first call. Fails for a URI that is not
// valid.
[[nodiscard]] std::expected<std::shared_ptr<grpc::Channel>, std::string> make_lazy_channel(
    std::string_view uri, const ChannelConfig& config = {});

// The URI of a peer server named by its node name: "http://" in front unless
// the name already starts with "http://" or "https://".
std::string peer_uri(std::string_view node_name);

}  // namespace nimbra::proto
