/*
 * Turns call failures into text, naming gRPC status codes by table index and giving a local time
 * limit the same form as a status.
 */
#include "core/src/internode/metaserver_port.h"

#include <array>

#include <fmt/format.h>

#include "common/src/block/block_key.h"

namespace nimbra::core::internode {

std::string_view status_code_name(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND",    "ALREADY_EXISTS",     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED",     "OUT_OF_RANGE",      "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE",  "DATA_LOSS",          "UNAUTHENTICATED"};
  // The table covers 0 to 16. Negative codes must be caught before the cast below, which would
  // turn them into huge indexes.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "UNKNOWN_CODE";
  return kNames[static_cast<std::size_t>(code)];
}

// Shares its code with a DEADLINE_EXCEEDED status; only the timed_out flag tells them apart.
RpcError RpcError::timeout(std::chrono::milliseconds limit) {
  return RpcError(kDeadlineExceeded, fmt::format("no reply within {} ms", limit.count()), true);
}

std::string RpcError::text() const {
  return fmt::format("status: {}, message: {}", status_code_name(code_), common::quoted_escaped(message_));
}

}  // namespace nimbra::core::internode
