// The listeners' bind: exclusive addresses, and the system's own reason when
// a bind fails.
//
// Both listeners set SO_REUSEADDR only (a restarted server may bind while old
// connections linger in TIME_WAIT) and never SO_REUSEPORT, with which a second
// server would bind a listening address silently and the kernel would split
// new connections between the two processes.
#pragma once

#include "common/src/error/result.h"
#include "server/src/cli/socket_address.h"

namespace nimbra::server::startup {

// Sets SO_REUSEADDR on `sock`, and nothing else.
void reuse_address_only(int sock);

// Binds a socket of its own to `addr` once, with reuse_address_only, and
// closes it again: the error is the system's text ("Address already in use
// (os error 98)").
[[nodiscard]] common::TextStatus probe_bind(const cli::SocketAddress& addr);

}  // namespace nimbra::server::startup
