// Broken internal invariants.
//
// internal_fault(text): prints the fixed text on standard error and throws
// InternalFault. Whatever runs the failing work (a request task, a worker
// thread) catches it at its boundary and ends only that work; the process goes
// on serving everything else. Never used for bad input from outside.
//
// fatal(text): prints the text and aborts the process. Only for preconditions
// checked at start-up, before anything is served.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbra::common {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] void internal_fault(std::string_view text);
[[noreturn]] void fatal(std::string_view text);

}  // namespace nimbra::common
