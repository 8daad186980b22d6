/*
 * Parses the transfer mode's option text and names a mode for display; "memcpy" is accepted as an
 * alias, so it is shown as "Direct".
 */
#include "core/src/lib/transfer_mode.h"

#include <string>

#include <fmt/format.h>

namespace nimbra::core {

common::TextResult<TransferMode> transfer_mode_from_str(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Done by hand because std::tolower depends on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "direct" || lower == "memcpy") return TransferMode::kDirect;
  if (lower == "kernel") return TransferMode::kKernel;
  return std::unexpected(fmt::format("unknown transfer mode '{}' (expected 'direct' or 'kernel')", lower));
}

std::string_view debug_text(TransferMode mode) {
  switch (mode) {
    case TransferMode::kDirect: return "Direct";
    case TransferMode::kKernel: return "Kernel";
  }
  // Reached only if mode holds a value outside the enumerators.
  return "Unknown";
}

}  // namespace nimbra::core
