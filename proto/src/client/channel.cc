/*
 * Turns "http" URIs into gRPC target strings and builds the plain-text channels that connect to
 * them. make_lazy_channel() first has grpc_target_for_uri() check and translate the URI, so a bad
 * address is reported as text before gRPC is touched; then it does the shared gRPC setup, fills in
 * the channel arguments and creates the channel. peer_uri() produces the URI form that this path
 * expects from a bare node name. The functions in this code keep no state of their own between
 * calls.
 */
#include "proto/src/client/channel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/src/text/client_text.h"
#include "proto/src/rpc/callback_queue.h"
#include "proto/src/rpc/grpc_log.h"

namespace nimbra::proto {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

std::unexpected<std::string> invalid(std::string_view uri, std::string_view why) {
  return std::unexpected(fmt::format("invalid URI '{}': {}", common::clipped(uri), why));
}

}  // namespace

std::expected<std::string, std::string> grpc_target_for_uri(std::string_view uri) {
  const std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return invalid(uri, "missing scheme");
  const std::string_view scheme = uri.substr(0, colon);
  for (const char c : scheme) {
    if (!is_scheme_char(c)) return invalid(uri, "invalid scheme");
  }
  if (scheme == "https") return invalid(uri, "https needs TLS, which these connections do not use");
  if (scheme != "http") return invalid(uri, "unsupported scheme");

  std::string_view rest = uri.substr(colon + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_at);
  if (path_at != std::string_view::npos && rest.substr(path_at) != "/") {
    return invalid(uri, "a path, query or fragment is not allowed");
  }
  if (authority.find('@') != std::string_view::npos) return invalid(uri, "user information is not allowed");

  std::string_view host;
  std::string_view port_text;
  bool ipv6 = false;
  if (!authority.empty() && authority.front() == '[') {
    // For "[::1]:7" the host becomes "::1", without brackets as inet_pton needs it, and the port
    // text "7". The target puts the brackets back.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(uri, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid(uri, "invalid authority");
      port_text = after.substr(1);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return invalid(uri, "invalid IPv6 address");
    ipv6 = true;
  } else {
    // Splits at the last colon, so an unbracketed "a:b:1" gives the host "a:b", which
    // is_host_name() refuses for its colon. Without a colon the whole authority is the host.
    const std::size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
    if (!is_host_name(host)) return invalid(uri, "invalid host");
  }
  unsigned port = 80;
  if (!port_text.empty()) {
    // from_chars accepts no sign or space and stops at the first other character, hence the check
    // that it reached the end. 99999 parses but fails the range check.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return invalid(uri, "invalid port");
    }
  } else if (authority.ends_with(':')) {
    return invalid(uri, "invalid port");
  }

  // Address literals get gRPC's ipv4 or ipv6 scheme and skip name lookup; other hosts go to the
  // DNS resolver.
  in_addr v4{};
  if (ipv6) return fmt::format("ipv6:[{}]:{}", host, port);
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return fmt::format("ipv4:{}:{}", host, port);
  return fmt::format("dns:///{}:{}", host, port);
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> make_lazy_channel(std::string_view uri,
                                                                             const ChannelConfig& config) {
  auto target = grpc_target_for_uri(uri);
  if (!target) return std::unexpected(std::move(target).error());
  install_grpc_log();
  keep_callback_queue_alive();
  grpc::ChannelArguments args;
  // Clamped before the cast: a larger value could turn negative, which gRPC reads as no limit.
  args.SetMaxReceiveMessageSize(static_cast<int>(std::min<std::size_t>(config.receive_limit, INT_MAX)));
  if (config.memory_quota != nullptr) {
    args.SetResourceQuota(*config.memory_quota);
  } else {
    // This local quota may go out of scope because the arguments hold their own reference to it. A
    // receive limit of 4 MiB gives a quota of 8 MiB.
    grpc::ResourceQuota quota;
    quota.Resize(channel_memory_quota(config.receive_limit));
    args.SetResourceQuota(quota);
  }
  args.SetMaxSendMessageSize(-1);
  // A bitset with just the identity bit set: GRPC_COMPRESS_NONE is 0, so the value is 1.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  if (config.connect_timeout) {
    // The core's minimum connect timeout bounds each connection attempt.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(config.connect_timeout->count()));
  }
  // Each channel gets its own connection rather than sharing one with
  // channels of equal arguments.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
}

std::string peer_uri(std::string_view node_name) {
  if (node_name.starts_with("http://") || node_name.starts_with("https://")) return std::string(node_name);
  return fmt::format("http://{}", node_name);
}

}  // namespace nimbra::proto
