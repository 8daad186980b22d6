// GPU choice and CUDA context creation through the embedded torch, on the
// emulated platform (2 GPUs unless NIMBRA_EMU_DEVICES says otherwise).
#include "server/src/startup/gpu_setup.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/src/registry/python_for_test.h"

// Exercises the start-up steps against the embedded torch: choosing devices, creating contexts,
// then starting the registry thread. The tests that run in this process share one interpreter and
// its torch state. The case without GPUs has two halves in one test body: the parent starts this
// binary again with a changed environment and reads its output through a pipe, and the child makes
// the actual check.
extern char** environ;

namespace nimbra::server::startup {
namespace {

using registry::testing::EmbeddedPython;
using ::testing::HasSubstr;

// Only the presence of this variable counts, not its value. It sends the child into the checking
// half and so keeps it from starting a child of its own.
constexpr const char* kChildMarker = "NIMBRA_GPU_SETUP_TEST_CHILD";

TEST(GpuSetupTest, DetectsEveryDeviceOrTakesTheListAsGiven) {
  auto detected = determine_gpu_list({});
  ASSERT_TRUE(detected.has_value()) << detected.error().text;
  EXPECT_EQ(*detected, (std::vector<std::int32_t>{0, 1}));

  // Index 3 does not exist among the two emulated devices and is also repeated, so success shows
  // that a given list is neither checked nor reduced.
  const std::vector<std::int32_t> given{3, 1, 3};
  auto chosen = determine_gpu_list(given);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, given);
}

TEST(GpuSetupTest, CreatesContextsInOrderAndSelectsTheFirstDevice) {
  // Device 1 comes first because torch starts on device 0: a selection of 1 afterwards must come
  // from the call.
  const std::vector<std::int32_t> gpus{1, 0, 1};
  auto created = init_cuda_contexts(gpus);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EmbeddedPython& python = EmbeddedPython::get();
  ASSERT_EQ(python.run("import torch\nselected = torch.cuda.current_device()\n"), "");
  EXPECT_EQ(python.integer("selected"), 1);

  // Device 0 is valid, so the failure comes from the second entry, and the text names that index
  // and the device count.
  const std::vector<std::int32_t> missing{0, 5};
  auto failed = init_cuda_contexts(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (StartupError{StartupError::Kind::kIoOther,
                                          "failed to initialize python/tensor CUDA runtime: CUDA error: "
                                          "invalid device ordinal (device 5 of 2)"}));
}

TEST(GpuSetupTest, StartsTheRegistryThread) {
  auto registry = start_cuda_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error().text;
  EXPECT_EQ(registry->clear_blocking(), 0u);
}

// Without GPUs the detection finds none: "No CUDA devices available". The
// emulated platform reads its GPU count once per process, so this runs in a
// child process of this test binary with NIMBRA_EMU_DEVICES=0.
TEST(GpuSetupTest, NoDevicesMeansNoCudaDevicesAvailable) {
  if (std::getenv(kChildMarker) != nullptr) {
    auto detected = determine_gpu_list({});
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error(), (StartupError{StartupError::Kind::kMessage, "No CUDA devices available"}));
    return;
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added: stdout becomes the pipe's write end, then the
  // unused read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe(4096, '\0');
  // readlink adds no terminator and returns the length, so the string is cut to that length
  // afterwards.
  const ssize_t len = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  ASSERT_GT(len, 0);
  exe.resize(static_cast<std::size_t>(len));
  std::string filter = "--gtest_filter=GpuSetupTest.NoDevicesMeansNoCudaDevicesAvailable";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited setting is dropped, since getenv could otherwise find it before the one
    // appended below. The 19 is the length of the prefix including its equals sign.
    if (std::strncmp(*e, "NIMBRA_EMU_DEVICES=", 19) != 0) env.emplace_back(*e);
  }
  env.emplace_back("NIMBRA_EMU_DEVICES=0");
  env.emplace_back(std::string(kChildMarker) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once env has stopped growing, because a reallocation would move the
  // strings they point into.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading, or read would never report end of
  // file.
  close(out[1]);
  std::string output;
  char buffer[4096];
  // Output is drained before waitpid, so a child that fills the pipe cannot block forever.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches no test can also exit with 0, so the summary line is needed to show that
  // the test ran.
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace
}  // namespace nimbra::server::startup
