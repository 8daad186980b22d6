// TransferMode: the GPU/host copy backend every GPU worker of the process
// uses. A one-byte value, parsed once from the command line.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::core {

enum class TransferMode : std::uint8_t {
  kDirect,  // one asynchronous driver copy per coalesced range ("direct")
  kKernel,  // one launch of the run-time compiled copy kernel per task ("kernel")
};

// ASCII letters are lower-cased (nothing else changes, nothing is trimmed);
// "direct" and "memcpy" give kDirect, "kernel" kKernel; anything else fails
// with "unknown transfer mode '{}' (expected 'direct' or 'kernel')" showing the
// lower-cased text.
[[nodiscard]] common::TextResult<TransferMode> transfer_mode_from_str(std::string_view text);

// "Direct" or "Kernel".
std::string_view debug_text(TransferMode mode);

}  // namespace nimbra::core
