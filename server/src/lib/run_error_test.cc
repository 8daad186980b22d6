/*
 * Pins the exact text of each RunError rendering, and the escaping of cli::debug_quote beneath two
 * of them.
 */
#include "server/src/lib/run_error.h"

#include <gtest/gtest.h>

#include "server/src/cli/text.h"

namespace nimbra::server {
namespace {

TEST(RunError, RendersEachKindOfError) {
  EXPECT_EQ(RunError::message("No CUDA devices available").rendering(), "\"No CUDA devices available\"");
  EXPECT_EQ(RunError::io_other("failed to detect CUDA devices: x").rendering(),
            "Custom { kind: Other, error: \"failed to detect CUDA devices: x\" }");
  EXPECT_EQ(RunError::bare("CUDA runtime mismatch").rendering(), "CUDA runtime mismatch");
  EXPECT_EQ(RunError::component("Storage(\"full\")").rendering(), "Storage(\"full\")");
}

TEST(RunError, QuotesWithEscapes) {
  EXPECT_EQ(cli::debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(cli::debug_quote(""), "\"\"");
}

}  // namespace
}  // namespace nimbra::server
