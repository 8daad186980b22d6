#include "otel/src/otlp/otlp_error.h"

#include <fmt/format.h>

namespace nimbra::otel::otlp {

std::string OtlpError::display_text() const {
  const std::string_view text = display_template(kind_);
  const auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}{}{}", text.substr(0, at), detail_, text.substr(at + 2));
}

}  // namespace nimbra::otel::otlp
