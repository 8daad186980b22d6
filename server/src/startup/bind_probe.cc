/*
 * Tests whether an address can be listened on by binding a short-lived TCP socket to it, with the
 * same socket option the listeners use, and reports the reason if that fails.
 */
#include "server/src/startup/bind_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/src/fd/unique_fd.h"

namespace nimbra::server::startup {

void reuse_address_only(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

common::TextStatus probe_bind(const cli::SocketAddress& addr) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (addr.is_ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port);
    in6->sin6_scope_id = addr.scope_id;
    // inet_pton returns 1 on success and 0 for text that is not an address of this family; 0 sets
    // no errno, hence the fixed message.
    if (::inet_pton(AF_INET6, addr.ip.c_str(), &in6->sin6_addr) != 1) return std::unexpected("invalid address");
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(addr.port);
    if (::inet_pton(AF_INET, addr.ip.c_str(), &in4->sin_addr) != 1) return std::unexpected("invalid address");
    length = sizeof(sockaddr_in);
  }
  const common::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(common::os_error_text(errno));
  reuse_address_only(fd.get());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // The text is built from errno before `fd` closes on return, as closing could overwrite it.
    return std::unexpected(common::os_error_text(errno));
  }
  return {};
}

}  // namespace nimbra::server::startup
