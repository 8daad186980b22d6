// What gRPC's core knows about a received call but its C++ API does not show:
// the coding named by the request's grpc-encoding header and the compressed
// flag of the last message read. The dispatch needs both to refuse compressed
// requests with the protocol's own statuses and texts.
//
// These read the core's call object through two accessors that libgrpc
// exports for its own tests (gRPC 1.51, as Debian ships it). Call them only
// from the call's reactions or while the call is known to be alive.
#pragma once

#include <cstdint>
#include <string_view>

struct grpc_call;

namespace nimbra::proto {

// The request's grpc-encoding, or an empty view for identity (also when the
// header is absent or names a coding the core does not know: the core drops
// such a header while parsing it).
std::string_view request_encoding(grpc_call* call);

// True when the last message read from the call had compressed-flag 1.
bool last_message_compressed(grpc_call* call);

}  // namespace nimbra::proto
