#include "server/src/lib/run_error.h"

#include <fmt/format.h>

namespace nimbra::server {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

RunError RunError::message(std::string_view text) { return RunError(debug_quote(text)); }

RunError RunError::io_other(std::string_view text) {
  return RunError(fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(text)));
}

}  // namespace nimbra::server
