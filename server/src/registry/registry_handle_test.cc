// The registry behind its thread: commands from tasks and OS threads, the end
// of the thread when the last handle goes, and the two broken invariants.
#include "server/src/registry/registry_handle.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"
#include "emu/src/platform/gpu_for_test.h"
#include "server/src/registry/python_for_test.h"

namespace nimbra::server::registry {
namespace {

namespace rt = common::rt;
using emu::testing::CurrentGpu;
using emu::testing::driver;
using testing::PythonWorker;

// Reads one byte through the driver. A copy that fails for whatever reason counts as not mapped,
// and the copy needs a current context on the calling thread, so tests construct CurrentGpu first.
bool mapped(std::uint64_t address) {
  std::uint8_t byte = 0;
  return driver().cuMemcpyDtoH_v2(&byte, address, 1) == core::cuda::CUDA_SUCCESS;
}

CudaTensorRegistry make_registry() {
  auto created = CudaTensorRegistry::create();
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // value.
  EXPECT_TRUE(created.has_value()) << created.error();
  return std::move(*created);
}

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  // Each entry under /proc/self/task is one thread, and comm holds its name, cut by Linux to 15
  // characters; "cuda-registry" has 13 and fits. A thread that ends during the scan leaves the
  // text empty and is not counted.
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    found += text == name ? 1 : 0;
  }
  return found;
}

rt::RuntimeOptions small_runtime() {
  rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

// Eight tensors on GPU 0.
constexpr const char* kEightTensors = R"py(
ts = [torch.empty([256], dtype=torch.uint8, device="cuda:0") for _ in range(8)]
for t in ts:
    emit(t)
sys.stdin.readline()
)py";

struct Registered {
  std::string key;
  RegisterReply reply;
};

// Registers one context per handle from its own task, all at once, then
// drops every instance from another task.
asio::awaitable<std::vector<Registered>> register_concurrently(RegistryHandle registry,
                                                               std::vector<std::string> handles) {
  // All tasks are spawned before the first join. Joining inside the first loop would run the
  // registrations one after another.
  std::vector<rt::JoinHandle<RegisterReply>> tasks;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // The part before the first colon is the instance: handle 3 gets "w3:tp0:pp0:dev0", which
    // drop_instance("w3") later removes.
    keys.push_back(fmt::format("w{}:tp0:pp0:dev0", i));
    std::vector<LayerHandle> layers{{"layer", handles[i]}};
    tasks.push_back(rt::spawn(registry.register_layers(keys.back(), 0, std::move(layers))));
  }
  std::vector<Registered> out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Joins in spawn order, whatever order the replies came in, so out[i] belongs to handle i. The
    // test relies on this when it indexes 3 for w3 and 4 for w4.
    auto joined = co_await tasks[i].join();
    out.push_back(Registered{keys[i], std::move(joined).value()});
  }
  co_return out;
}

TEST(RegistryHandleTest, ServesManyTasksAndOsThreadsThroughOneThread) {
  CurrentGpu gpu(0);
  // The script waits on stdin after emitting its handles, which keeps the exporting process and
  // its tensors alive during the test.
  PythonWorker worker(kEightTensors);
  std::vector<std::string> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(worker.read_handle());

  // The detached thread uses this promise through a reference, so it has to outlive the on_exit
  // call.
  std::promise<void> exited;
  // Held in an optional so that the test can destroy the handle at a chosen point.
  std::optional<RegistryHandle> spawned = RegistryHandle::spawn(make_registry(), [&exited] { exited.set_value(); });
  RegistryHandle& registry = *spawned;
  rt::Runtime runtime(small_runtime());
  std::vector<Registered> registered = runtime.block_on(register_concurrently(registry, handles));
  ASSERT_EQ(registered.size(), 8u);
  EXPECT_GE(threads_named("cuda-registry"), 1);
  for (const Registered& r : registered) {
    ASSERT_TRUE(r.reply.has_value()) << r.key << ": " << r.reply.error();
    EXPECT_TRUE(mapped(r.reply->at(0).device_address));
  }

  // A second registration of a key, from an OS thread this time.
  auto again = registry.register_layers_blocking("w0:tp0:pp0:dev0", 0, {});
  // A taken key comes back as an error inside the reply, not as an InternalFault, and the thread
  // goes on serving the commands below.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "context w0:tp0:pp0:dev0 is already registered");

  EXPECT_EQ(runtime.block_on(registry.drop_instance("w3")), 1u);
  EXPECT_FALSE(mapped(registered[3].reply->at(0).device_address));
  EXPECT_TRUE(mapped(registered[4].reply->at(0).device_address));
  // Dropping an instance that is already gone is no error; it counts 0 contexts.
  EXPECT_EQ(registry.drop_instance_blocking("w3"), 0u);

  // DropContext has no method: its user builds the command.
  auto reply = rt::oneshot::channel<std::size_t>();
  // Returns once the command is queued, not executed; the count arrives on the receiver kept in
  // reply.second.
  registry.dispatch_blocking(DropContext{"w4:tp0:pp0:dev0", std::move(reply.first)});
  EXPECT_EQ(wait_reply_blocking(std::move(reply.second)), 1u);

  // Eight contexts, less w3 and w4, leave 6 to clear; a second clear finds 0.
  EXPECT_EQ(runtime.block_on(registry.clear()), 6u);
  EXPECT_EQ(registry.clear_blocking(), 0u);
  for (const Registered& r : registered) EXPECT_FALSE(mapped(r.reply->at(0).device_address));

  // The detached thread ends with the last handle and says so.
  spawned.reset();
  // Also keeps `exited` alive until the callback has run. A copy of the handle left anywhere would
  // keep the channel open and make this wait hang.
  exited.get_future().wait();
}

TEST(RegistryHandleTest, TheThreadEndsWithTheLastHandleAndReleasesWhatItHeld) {
  CurrentGpu gpu(0);
  PythonWorker worker(kEightTensors);
  const std::string handle = worker.read_handle();

  auto channel = rt::mpsc::channel<RegistryCommand>(kRegistryChannelCapacity);
  // Runs the loop on a joinable thread instead of through spawn(), so join() shows its end without
  // an on_exit callback.
  std::thread thread(registry_actor, make_registry(), std::move(channel.second));
  std::uint64_t address = 0;
  {
    RegistryHandle registry(std::move(channel.first));
    // Copy and original share the channel; both go at the closing brace, and only then can the
    // loop end.
    RegistryHandle clone = registry;
    auto reply = clone.register_layers_blocking("w:tp0:pp0:dev0", 0, {{"k", handle}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    address = reply->at(0).device_address;
  }
  thread.join();  // ends: every handle is gone
  // No drop or clear was sent and the worker still runs, so it is the registry's own destruction
  // that unmapped the tensor.
  EXPECT_FALSE(mapped(address));
}

TEST(RegistryHandleTest, AGoneThreadAndADroppedReplyAreBrokenInvariants) {
  rt::Runtime runtime(small_runtime());
  {
    // The receiver is moved into an inner scope and destroyed there, so the first send already
    // finds the channel closed.
    auto channel = rt::mpsc::channel<RegistryCommand>(kRegistryChannelCapacity);
    { auto gone = std::move(channel.second); }
    RegistryHandle registry(std::move(channel.first));
    // EXPECT_THROW checks just the type. The inner handler compares the text and rethrows for the
    // outer check.
    EXPECT_THROW(
        {
          try {
            runtime.block_on(registry.drop_instance("w"));
          } catch (const common::InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "cuda-registry thread is gone");
            throw;
          }
        },
        common::InternalFault);
    EXPECT_THROW(registry.clear_blocking(), common::InternalFault);
  }
  {
    // A consumer that takes commands and answers none of them.
    auto channel = rt::mpsc::channel<RegistryCommand>(kRegistryChannelCapacity);
    std::thread consumer([commands = std::move(channel.second)]() mutable {
      // Each command is destroyed at the end of its iteration together with its reply sender,
      // which closes the reply channel unanswered. The loop ends when the last handle is gone.
      while (auto command = commands.recv_blocking()) {
      }
    });
    {
      // This scope must close before consumer.join(): a live handle would keep recv_blocking
      // waiting and the join would not return.
      RegistryHandle registry(std::move(channel.first));
      EXPECT_THROW(
          {
            try {
              runtime.block_on(registry.register_layers("k", 0, {}));
            } catch (const common::InternalFault& fault) {
              EXPECT_STREQ(fault.what(), "cuda-registry thread dropped reply");
              throw;
            }
          },
          common::InternalFault);
      EXPECT_THROW(registry.drop_instance_blocking("w"), common::InternalFault);
    }
    consumer.join();
  }
}

}  // namespace
}  // namespace nimbra::server::registry
