/*
 * Builds the two renderings that need quoting; both pass their text through cli::debug_quote, so
 * they escape alike.
 */
#include "server/src/lib/run_error.h"

#include <fmt/format.h>

#include "server/src/cli/text.h"

namespace nimbra::server {

RunError RunError::message(std::string_view text) { return RunError(cli::debug_quote(text)); }

RunError RunError::io_other(std::string_view text) {
  return RunError(fmt::format("Custom {{ kind: Other, error: {} }}", cli::debug_quote(text)));
}

}  // namespace nimbra::server
