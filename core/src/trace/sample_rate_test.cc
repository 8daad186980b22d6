/*
 * Checks the start value and the conversion on the one global that both tests share.
 */
#include "core/src/trace/sample_rate.h"

#include <limits>

#include <gtest/gtest.h>

namespace nimbra::core::trace {
namespace {

// Holds only while nothing in the process has left another rate behind.
TEST(SampleRate, StartsAtZero) { EXPECT_EQ(SAMPLE_RATE_PERMILLE.load(), 0u); }

TEST(SampleRate, StoresTruncatedClampedPermille) {
  struct Case {
    double rate;
    std::uint32_t permille;
  };
  const Case cases[] = {
      {0.0015, 1},
      {0.5, 500},
      {1.0, 1000},
      {2.0, 1000},
      {-1.0, 0},
      {0.0, 0},
      {0.0009, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 1000},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // A value no rate can produce, so a call that stores nothing fails in every row.
    SAMPLE_RATE_PERMILLE.store(12345);
    set_trace_sample_rate(c.rate);
    EXPECT_EQ(SAMPLE_RATE_PERMILLE.load(), c.permille) << c.rate;
  }
  // Puts the start value back, so StartsAtZero also passes when it runs later.
  SAMPLE_RATE_PERMILLE.store(0);
}

}  // namespace
}  // namespace nimbra::core::trace
