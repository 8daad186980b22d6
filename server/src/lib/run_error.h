// RunError: why the server process ends with status 1, as the one line
// "Error: <rendering>" on standard error shows it.
//
// The rendering depends on where the error came from:
//  - message(): a plain message, quoted with backslash escapes
//    ("No CUDA devices available" shows as "\"No CUDA devices available\"");
//  - io_other(): a message wrapped as an I/O error of kind Other:
//    Custom { kind: Other, error: "<quoted message>" };
//  - bare(): the text itself (the CUDA version preflight);
//  - component(): another component's own debug form, as given (an engine
//    error shows as Storage("...")).
#pragma once

#include <string>
#include <string_view>

namespace nimbra::server {

class RunError {
 public:
  static RunError message(std::string_view text);
  static RunError io_other(std::string_view text);
  static RunError bare(std::string text) { return RunError(std::move(text)); }
  static RunError component(std::string debug_form) { return RunError(std::move(debug_form)); }

  // What follows "Error: ".
  const std::string& rendering() const { return rendering_; }

 private:
  explicit RunError(std::string rendering) : rendering_(std::move(rendering)) {}
  std::string rendering_;
};

}  // namespace nimbra::server
