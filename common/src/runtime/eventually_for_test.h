// Test helper: eventually(done) waits until `done()` holds, polling every
// millisecond, and gives up after about 20 s (a guard against a hang, not a
// timing assertion). Returns the last value of done().
#pragma once

#include <chrono>
#include <thread>

namespace nimbra::common::testing_support {

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace nimbra::common::testing_support
