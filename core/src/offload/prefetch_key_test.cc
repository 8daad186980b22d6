/*
 * Pins the task key's text and checks that the length prefix keeps pairs apart, as in 3:a/b/c and
 * 1:a/b/c.
 */
#include "core/src/offload/prefetch_key.h"

#include <gtest/gtest.h>

namespace nimbra::core::offload {
namespace {

TEST(PrefetchKeyTest, NamespacesNeverShareARequestId) {
  EXPECT_NE(prefetch_task_key("a/b", "c"), prefetch_task_key("a", "b/c"));
  EXPECT_NE(prefetch_task_key("ns", "r"), prefetch_task_key("other", "r"));
  EXPECT_EQ(prefetch_task_key("ns", "r"), "2:ns/r");
}

}  // namespace
}  // namespace nimbra::core::offload
