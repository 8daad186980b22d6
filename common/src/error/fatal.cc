/*
 * Both functions write their text to standard error before control leaves, one by throwing, the
 * other by aborting.
 */
#include "common/src/error/fatal.h"

#include <unistd.h>

#include <cstdlib>

namespace nimbra::common {
namespace {
void print_line(std::string_view text) {
  // The copy lets text and newline go out in one write call.
  std::string line(text);
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}
}  // namespace

void internal_fault(std::string_view text) {
  print_line(text);
  throw InternalFault(std::string(text));
}

void fatal(std::string_view text) {
  print_line(text);
  std::abort();
}

}  // namespace nimbra::common
