// A fuzz target's property check: when `ok` is false it names the target
// (NIMBRA_FUZZ_TARGET, set by the build) and the property on stderr and
// aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef NIMBRA_FUZZ_TARGET
#define NIMBRA_FUZZ_TARGET "fuzz"
#endif

namespace nimbra::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", NIMBRA_FUZZ_TARGET, what);
    std::abort();
  }
}

}  // namespace nimbra::fuzz
