/*
 * Checks the text duration_text gives for nanosecond counts, and the keys prefetch_task_key builds
 * from a namespace and a request id.
 */
#include "core/src/offload/duration_text.h"

#include <gtest/gtest.h>

#include "core/src/offload/prefetch_key.h"

namespace nimbra::core::offload {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTextTest, LargestUnitWithANonZeroWholePart) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0ns"},           {850, "850ns"},          {1'000, "1µs"},          {12'500, "12.5µs"},
      {1'234'567, "1.234567ms"}, {2'000'000'000, "2s"}, {1'500'000'001, "1.500000001s"}, {-5, "0ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(nanoseconds(ns)), text) << ns;
}

TEST(PrefetchKeyTest, NamespacesNeverShareARequestId) {
  // The length of the namespace comes first, so "3:a/b/c" and "1:a/b/c" differ although the joined
  // parts read the same.
  EXPECT_NE(prefetch_task_key("a/b", "c"), prefetch_task_key("a", "b/c"));
  EXPECT_NE(prefetch_task_key("ns", "r"), prefetch_task_key("other", "r"));
  EXPECT_EQ(prefetch_task_key("ns", "r"), "2:ns/r");
}

}  // namespace
}  // namespace nimbra::core::offload
