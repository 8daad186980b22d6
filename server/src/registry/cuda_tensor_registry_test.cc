// The registry on the test thread, with tensors made by a python3 worker on
// the emulated GPUs: registration reports what the engine copies with, and
// releases unmap exactly the released tensors' memory from this process.
#include "server/src/registry/cuda_tensor_registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emu/src/platform/gpu_for_test.h"
#include "server/src/registry/python_for_test.h"

namespace nimbra::server::registry {
namespace {

using emu::testing::CurrentGpu;
using emu::testing::driver;
using testing::PythonWorker;

CudaTensorRegistry make_registry() {
  auto created = CudaTensorRegistry::create();
  EXPECT_TRUE(created.has_value()) << created.error();
  return std::move(*created);
}

// Whether this process still maps device memory at `address`.
bool mapped(std::uint64_t address) {
  std::uint8_t byte = 0;
  return driver().cuMemcpyDtoH_v2(&byte, address, 1) == core::cuda::CUDA_SUCCESS;
}

std::uint64_t unmap_calls() { return emu::EmuControl::attach()->call_count("nimbra_emu_unmap_shared"); }

// A pickle (protocol 0) that would run os.system if it were unpickled freely.
const std::string kSystemPickle = "cos\nsystem\n(S'true'\ntR.";

// Four tensors: a patterned 4 KiB uint8 tensor and a view 2 KiB into an
// 8 KiB float16 storage on GPU 0, a float32 tensor on GPU 1, and another
// uint8 tensor on GPU 0.
constexpr const char* kFourTensors = R"py(
a = torch.empty([4096], dtype=torch.uint8, device="cuda:0")
a.write_bytes(0, bytes(range(256)) * 16)
b = torch.empty([64, 64], dtype=torch.float16, device="cuda:0")
c = torch.empty([16], dtype=torch.float32, device="cuda:1")
d = torch.empty([512], dtype=torch.uint8, device="cuda:0")
emit(a); emit(b[16:48]); emit(c); emit(d)
sys.stdin.readline()
)py";

class CudaTensorRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = worker_.read_handle();
    b_view_ = worker_.read_handle();
    c_dev1_ = worker_.read_handle();
    d_ = worker_.read_handle();
  }

  CurrentGpu gpu_{0};
  PythonWorker worker_{kFourTensors};
  std::string a_, b_view_, c_dev1_, d_;
};

TEST_F(CudaTensorRegistryTest, ReportsAddressesSizesAndDevicesOfTensorsFromAnotherProcess) {
  CudaTensorRegistry registry = make_registry();
  auto reply = registry.register_layers("w0:tp0:pp0:dev0", 0, {{"layer.0", a_}, {"layer.1", b_view_}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_TRUE(registry.contains("w0:tp0:pp0:dev0"));

  const TensorMetadata& a = (*reply)[0];
  EXPECT_EQ(a.device_index, 0);
  EXPECT_EQ(a.size_bytes, 4096u);
  EXPECT_EQ(a.storage_address, a.device_address);
  EXPECT_EQ(a.usable_bytes(), 4096u);
  // The address is device memory of this process's driver holding the
  // worker's bytes.
  std::vector<std::uint8_t> bytes(4096);
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(bytes.data(), a.device_address, bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i % 256) << "byte " << i;

  // A view reports its own data pointer and its whole storage; only the
  // bytes from the pointer to the storage's end are usable.
  const TensorMetadata& view = (*reply)[1];
  EXPECT_EQ(view.device_index, 0);
  EXPECT_EQ(view.size_bytes, 8192u);
  EXPECT_EQ(view.device_address, view.storage_address + 2048);
  EXPECT_EQ(view.usable_bytes(), 6144u);
}

TEST_F(CudaTensorRegistryTest, RefusedRegistrationsLeaveNothingBehind) {
  CudaTensorRegistry registry = make_registry();
  ASSERT_TRUE(registry.register_layers("w0:tp0:pp0:dev0", 0, {{"x", d_}}).has_value());

  struct Case {
    std::string name;
    std::string key;
    std::int32_t device;
    std::vector<LayerHandle> layers;
    std::string error;
    std::uint64_t opened_then_released;
  };
  const std::vector<Case> cases = {
      {"key taken", "w0:tp0:pp0:dev0", 0, {{"y", a_}}, "context w0:tp0:pp0:dev0 is already registered", 0},
      {"repeated name", "w1:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}, {"k", a_}},
       "layer k appears more than once in context w1:tp0:pp0:dev0", 0},
      {"third layer fails", "w1:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}, {"z", kSystemPickle}},
       "pickle global os.system is not allowed", 2},
      {"other device", "w1:tp0:pp0:dev0", 0, {{"k", a_}, {"v", c_dev1_}},
       "context w1:tp0:pp0:dev0 is pinned to device 0 but got 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t unmapped_before = unmap_calls();
    auto reply = registry.register_layers(c.key, c.device, c.layers);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(unmap_calls() - unmapped_before, c.opened_then_released);
    EXPECT_EQ(registry.context_count(), 1u);
  }
  // The existing context is intact, and the refused key is free for a retry.
  EXPECT_EQ(registry.drop_context("w0:tp0:pp0:dev0"), 1u);
  auto retry = registry.register_layers("w1:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}});
  EXPECT_TRUE(retry.has_value());
}

TEST_F(CudaTensorRegistryTest, ReleasesDropExactlyTheTensorsAsked) {
  CudaTensorRegistry registry = make_registry();
  auto a0 = registry.register_layers("a:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}});
  auto a1 = registry.register_layers("a:tp1:pp0:dev1", 1, {{"k", c_dev1_}});
  auto ab = registry.register_layers("ab:tp0:pp0:dev0", 0, {{"k", d_}});
  auto ax = registry.register_layers("a:x:tp0:pp0:dev0", 0, {{"k", a_}});
  auto empty = registry.register_layers("a:tp2:pp0:dev0", 0, {});
  ASSERT_TRUE(a0 && a1 && ab && ax && empty);
  EXPECT_TRUE(empty->empty());

  // Instance "a" owns three tensors in three contexts; "ab" and "a:x" are
  // other instances, although the keys of "a:x" also begin with "a:".
  EXPECT_EQ(registry.drop_instance("a"), 3u);
  EXPECT_TRUE(registry.contains("a:x:tp0:pp0:dev0"));
  EXPECT_TRUE(mapped((*ax)[0].device_address));
  EXPECT_EQ(registry.drop_instance("a:x"), 1u);
  EXPECT_FALSE(registry.contains("a:tp0:pp0:dev0"));
  EXPECT_FALSE(registry.contains("a:tp2:pp0:dev0"));
  EXPECT_FALSE(mapped((*a0)[0].device_address));
  EXPECT_FALSE(mapped((*a0)[1].device_address));
  EXPECT_FALSE(mapped((*a1)[0].device_address));
  EXPECT_TRUE(mapped((*ab)[0].device_address));
  EXPECT_EQ(registry.drop_instance("a"), 0u);
  EXPECT_EQ(registry.drop_context("missing"), 0u);

  EXPECT_EQ(registry.drop_context("ab:tp0:pp0:dev0"), 1u);
  EXPECT_FALSE(mapped((*ab)[0].device_address));
  EXPECT_EQ(registry.context_count(), 0u);
}

TEST_F(CudaTensorRegistryTest, ClearCountsEveryTensorAndEmptyContextsReleaseWithoutCollecting) {
  CudaTensorRegistry registry = make_registry();
  ASSERT_TRUE(registry.register_layers("x:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}}));
  ASSERT_TRUE(registry.register_layers("y:tp0:pp0:dev0", 0, {{"k", a_}, {"v", b_view_}, {"w", d_}}));
  ASSERT_TRUE(registry.register_layers("z:tp0:pp0:dev0", 0, {}));
  EXPECT_EQ(registry.clear(), 5u);
  EXPECT_EQ(registry.context_count(), 0u);
  EXPECT_EQ(registry.clear(), 0u);

  // A context without layers is removed without touching the interpreter:
  // no collection runs (the unpickler's and gc's call counts stay put).
  ASSERT_TRUE(registry.register_layers("e:tp0:pp0:dev0", 0, {}));
  auto& python = testing::EmbeddedPython::get();
  ASSERT_EQ(python.run("import gc\ncollections_before = gc.get_stats()[2]['collections']\n"), "");
  EXPECT_EQ(registry.drop_instance("e"), 0u);
  ASSERT_EQ(python.run("collections_after = gc.get_stats()[2]['collections']\n"), "");
  EXPECT_EQ(python.integer("collections_before"), python.integer("collections_after"));
  EXPECT_FALSE(registry.contains("e:tp0:pp0:dev0"));
}

TEST_F(CudaTensorRegistryTest, DroppingTheRegistryReleasesItsTensors) {
  std::uint64_t address = 0;
  {
    CudaTensorRegistry registry = make_registry();
    auto reply = registry.register_layers("w:tp0:pp0:dev0", 0, {{"k", a_}});
    ASSERT_TRUE(reply.has_value());
    address = (*reply)[0].device_address;
    EXPECT_TRUE(mapped(address));
    CudaTensorRegistry moved = std::move(registry);
    EXPECT_TRUE(moved.contains("w:tp0:pp0:dev0"));
  }
  EXPECT_FALSE(mapped(address));
}

// What the registry reads from the opened tensor, through a stand-in for
// to_tensor() (the emulated torch only makes well-formed tensors): values
// that do not convert, a device index of None, and data outside its storage.
TEST(CudaTensorRegistryReadTest, ChecksEveryValueReadFromTheTensor) {
  testing::EmbeddedPython& python = testing::EmbeddedPython::get();
  ASSERT_EQ(python.run(R"py(
import torch, nimbo_client
handle = nimbo_client.CudaIPCWrapper(torch.empty([8], dtype=torch.uint8, device="cuda:0")).to_bytes()
class FakeStorage:
    def nbytes(self): return fake["nbytes"]
    def data_ptr(self): return 0x1000
class FakeDevice:
    @property
    def index(self): return fake["index"]
class FakeTensor:
    device = FakeDevice()
    def data_ptr(self): return fake["ptr"]
    def untyped_storage(self): return FakeStorage()
real_to_tensor = nimbo_client.CudaIPCWrapper.to_tensor
nimbo_client.CudaIPCWrapper.to_tensor = lambda self: FakeTensor()
)py"),
            "");
  const std::string handle = python.bytes("handle");
  struct Case {
    std::string fake;  // Python dict literal
    std::string error;  // "" for a registration
    TensorMetadata metadata;
  };
  const std::vector<Case> cases = {
      {"{'ptr': 0x1000, 'nbytes': 100, 'index': 0}", "", {0x1000, 100, 0, 0x1000}},
      {"{'ptr': 0x1064, 'nbytes': 100, 'index': None}", "", {0x1064, 100, 0, 0x1000}},
      {"{'ptr': 0x1065, 'nbytes': 100, 'index': 0}",
       "layer k of context c starts at 0x1065, outside its storage of 100 bytes at 0x1000", {}},
      {"{'ptr': 0xfff, 'nbytes': 100, 'index': 0}",
       "layer k of context c starts at 0xfff, outside its storage of 100 bytes at 0x1000", {}},
      {"{'ptr': 0x1000, 'nbytes': 2**64 - 1, 'index': 0}",
       "layer k of context c starts at 0x1000, outside its storage of 18446744073709551615 bytes at 0x1000", {}},
      {"{'ptr': -1, 'nbytes': 100, 'index': 0}", "can't convert negative int to unsigned", {}},
      {"{'ptr': 'x', 'nbytes': 100, 'index': 0}", "'str' object cannot be interpreted as an integer", {}},
      {"{'ptr': 0x1000, 'nbytes': 2**64, 'index': 0}", "int too big to convert", {}},
      {"{'ptr': 0x1000, 'nbytes': 100, 'index': 2**40}", "device index 1099511627776 does not fit in 32 bits", {}},
      {"{'ptr': 0x1000, 'nbytes': 100, 'index': 1}", "context c is pinned to device 0 but got 1", {}},
  };
  CudaTensorRegistry registry = make_registry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    ASSERT_EQ(python.run("fake = " + c.fake + "\n"), "");
    auto reply = registry.register_layers("c", 0, {{"k", handle}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->at(0), c.metadata);
      EXPECT_EQ(registry.drop_context("c"), 1u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_FALSE(registry.contains("c"));
    }
  }
  ASSERT_EQ(python.run("nimbo_client.CudaIPCWrapper.to_tensor = real_to_tensor\n"), "");
}

}  // namespace
}  // namespace nimbra::server::registry
