// The message size limits of the nimbra.Engine service, on both of its ends:
// the server's limit on requests and replies, and what a client of the
// service (a peer server fetching blocks) accepts as a reply. One value, so
// that a client never refuses a reply that a server may send.
#pragma once

#include <cstddef>

namespace nimbra::proto {

// The server's limit on request and reply messages, each way.
inline constexpr std::size_t kServerMessageLimit = 64u * 1024 * 1024;

// The largest reply a nimbra.Engine client accepts: whatever the server may
// send.
inline constexpr std::size_t kEngineClientReceiveLimit = kServerMessageLimit;

}  // namespace nimbra::proto
