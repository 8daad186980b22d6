/*
 * Reads an address and port by choosing a branch on the first character: '[' means IPv6, anything
 * else IPv4. Either way the address goes through inet_pton to binary and back through inet_ntop,
 * so equal addresses written differently end up with the same text and compare equal. Every
 * refusal carries the same message, whichever part failed.
 */
#include "server/src/cli/socket_address.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/src/text/text.h"

namespace nimbra::server::cli {

namespace {

constexpr const char* kSyntax = "invalid socket address syntax";

// The port: decimal digits only (leading zeros allowed), at most 65535.
bool read_port(std::string_view text, std::uint16_t& port) {
  // The '+' is refused here because read_unsigned accepts one.
  if (text.empty() || text.front() == '+') return false;
  auto v = common::read_unsigned(text, 65535);
  if (!v) return false;
  port = static_cast<std::uint16_t>(*v);
  return true;
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (!is_ipv6) return fmt::format("{}:{}", ip, port);
  // A scope id of 0 counts as unset, so "[::1%0]:80" is written back as "[::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip, scope_id, port);
  return fmt::format("[{}]:{}", ip, port);
}

common::TextResult<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The size test comes before the indexing, so a text ending in ']' is refused without reading
    // past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(kSyntax);
    }
    std::string_view inside = text.substr(1, close - 1);
    // The scope must be cut off before inet_pton sees the address: "fe80::1%3" gives scope 3 and
    // address "fe80::1".
    if (const std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      const std::string_view scope = inside.substr(pct + 1);
      if (scope.empty() || scope.front() == '+') return std::unexpected(kSyntax);
      auto id = common::read_unsigned(scope, 0xFFFFFFFFu);
      if (!id) return std::unexpected(kSyntax);
      out.scope_id = static_cast<std::uint32_t>(*id);
      inside = inside.substr(0, pct);
    }
    in6_addr addr{};
    // The copy supplies the terminating null that inet_pton needs and a string_view lacks.
    if (inet_pton(AF_INET6, std::string(inside).c_str(), &addr) != 1) return std::unexpected(kSyntax);
    char buf[INET6_ADDRSTRLEN];
    out.ip = inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    out.is_ipv6 = true;
    if (!read_port(text.substr(close + 2), out.port)) return std::unexpected(kSyntax);
    return out;
  }
  // Splitting at the last colon leaves "::1" as the address of an unbracketed "::1:80", which the
  // IPv4 conversion then refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kSyntax);
  in_addr addr{};
  // inet_pton takes exactly four decimal octets without leading zeros.
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &addr) != 1) {
    return std::unexpected(kSyntax);
  }
  char buf[INET_ADDRSTRLEN];
  out.ip = inet_ntop(AF_INET, &addr, buf, sizeof buf);
  if (!read_port(text.substr(colon + 1), out.port)) return std::unexpected(kSyntax);
  return out;
}

}  // namespace nimbra::server::cli
