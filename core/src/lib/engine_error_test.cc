/*
 * Checks the texts of engine errors and the parsing of transfer modes, each with a table of cases
 * run through one loop. Errors are rendered by direct calls and again through fmt, so the
 * formatter is held to the same strings as the methods.
 */
#include <gtest/gtest.h>

#include "core/src/lib/engine_error.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::core {
namespace {

TEST(EngineError, DisplayAndDebugTexts) {
  struct Case {
    EngineError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {EngineError::instance_missing("inst-1"), "instance inst-1 not found", R"(InstanceMissing("inst-1"))"},
      {EngineError::worker_missing("inst-1", 3), "device 3 not found in instance inst-1",
       R"(WorkerMissing("inst-1", 3))"},
      {EngineError::invalid_argument("bad \"x\""), "invalid argument: bad \"x\"",
       R"(InvalidArgument("bad \"x\""))"},
      {EngineError::cuda_init("no device"), "failed to initialize CUDA: no device", R"(CudaInit("no device"))"},
      {EngineError::storage(std::string(5000, 'a')), nullptr, nullptr},
      {EngineError::poisoned("instances"), "internal lock poisoned: instances", R"(Poisoned("instances"))"},
      {EngineError::topology_mismatch("tp 2 vs 4"), "topology mismatch: tp 2 vs 4",
       R"(TopologyMismatch("tp 2 vs 4"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // A row without expected texts is skipped; the 5000-character storage message is checked after
    // the loop, against a string built there.
    if (c.display == nullptr) continue;
    EXPECT_EQ(c.error.display_text(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
    // One format call uses both specifiers, which shows that the debug flag of one field does not
    // carry over to the other.
    EXPECT_EQ(fmt::format("{} / {:?}", c.error, c.error), std::string(c.display) + " / " + c.debug);
  }
  // The wrapped text is never shortened.
  EXPECT_EQ(EngineError::storage(std::string(5000, 'a')).display_text(),
            "storage error: " + std::string(5000, 'a'));
}

TEST(TransferMode, ParsesCaseInsensitively) {
  // Errors quote the input after lower-casing, so Fast is reported as fast. The leading space is
  // kept and makes the name unknown, and É stays as it is while the ASCII letters around it
  // change.
  struct Case {
    const char* input;
    std::optional<TransferMode> mode;
    const char* error;
  } cases[] = {
      {"direct", TransferMode::kDirect, nullptr},
      {"MemCpy", TransferMode::kDirect, nullptr},
      {"KERNEL", TransferMode::kKernel, nullptr},
      {"Kernel", TransferMode::kKernel, nullptr},
      {" direct", std::nullopt, "unknown transfer mode ' direct' (expected 'direct' or 'kernel')"},
      {"Fast", std::nullopt, "unknown transfer mode 'fast' (expected 'direct' or 'kernel')"},
      {"", std::nullopt, "unknown transfer mode '' (expected 'direct' or 'kernel')"},
      {"DIRECTÉ", std::nullopt, "unknown transfer mode 'directÉ' (expected 'direct' or 'kernel')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = transfer_mode_from_str(c.input);
    if (c.mode) {
      ASSERT_TRUE(parsed.has_value()) << c.input;
      EXPECT_EQ(*parsed, *c.mode);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.input;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  EXPECT_EQ(debug_text(TransferMode::kDirect), "Direct");
  EXPECT_EQ(debug_text(TransferMode::kKernel), "Kernel");
  // Fails the build, not the test run, if the enum grows beyond one byte.
  static_assert(sizeof(TransferMode) == 1);
}

}  // namespace
}  // namespace nimbra::core
