/*
 * Formats an errno value as the system's message followed by the number.
 */
#include "common/src/error/result.h"

#include <cstring>

#include <fmt/format.h>

namespace nimbra::common {

std::string os_error_text(int err) {
  char buf[256];
  // The returned pointer, not buf, is what holds the message.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace nimbra::common
