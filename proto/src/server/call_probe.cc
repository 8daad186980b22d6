#include "proto/src/server/call_probe.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>

// Exported by libgrpc (declared in its internal surface/call.h).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace nimbra::proto {

namespace {
// The core marks a received message that had compressed-flag 1 this way.
constexpr std::uint32_t kInternalCompressFlag = 0x80000000u;
}  // namespace

std::string_view request_encoding(grpc_call* call) {
  const grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(call);
  if (algorithm == GRPC_COMPRESS_NONE) return {};
  const char* name = nullptr;
  if (grpc_compression_algorithm_name(algorithm, &name) == 0 || name == nullptr) return "unknown";
  return name;
}

bool last_message_compressed(grpc_call* call) {
  return (grpc_call_test_only_get_message_flags(call) & kInternalCompressFlag) != 0;
}

}  // namespace nimbra::proto
