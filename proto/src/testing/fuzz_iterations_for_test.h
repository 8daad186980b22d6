// How many random inputs the randomized tests feed: their default, or the
// NIMBRA_FUZZ_ITERATIONS environment variable for longer runs (for example
// under AddressSanitizer).
#pragma once

#include <cstdlib>
#include <string>

namespace nimbra::proto::testing {

inline int fuzz_iterations(int default_count) {
  const char* env = std::getenv("NIMBRA_FUZZ_ITERATIONS");
  if (env == nullptr) return default_count;
  const int n = std::atoi(env);
  return n > 0 ? n : default_count;
}

}  // namespace nimbra::proto::testing
