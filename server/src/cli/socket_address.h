// SocketAddress: an IP address and a port, written the standard way:
// "127.0.0.1:50055", or "[::1]:50055" (optionally "[fe80::1%2]:50055" with a
// numeric scope id). Host names are not socket addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::server::cli {

struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets
  std::uint16_t port = 0;
  bool is_ipv6 = false;
  std::uint32_t scope_id = 0;  // IPv6 only

  // "1.2.3.4:5" or "[::1]:5" (with "%<scope>" inside the brackets when set).
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// Refuses anything else with "invalid socket address syntax".
[[nodiscard]] common::TextResult<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace nimbra::server::cli
