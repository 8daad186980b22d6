// The restricted unpickler: its allow-list, the pickles it refuses (with the
// text a registration would answer) and the ones it must still accept.
#include "server/src/registry/restricted_unpickler.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/src/registry/python_for_test.h"

namespace nimbra::server::registry {
namespace {

using testing::EmbeddedPython;

// The result of loads(data): "" and the loaded object's type name, or the
// exception's text.
struct Loaded {
  std::string error;
  std::string type_name;
};

// The lock is declared first and so released last, after the PyRefs below have dropped their
// references. Each call makes its own callable, so no state passes from one pickle to the next.
Loaded load(const std::string& data) {
  python::Gil gil;
  python::PyRef loads = make_restricted_loads();
  if (!loads) return {python::format_py_err(), ""};
  python::PyRef bytes(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
  python::PyRef result(PyObject_CallOneArg(loads.get(), bytes.get()));
  if (!result) return {python::format_py_err(), ""};
  // The name is copied into a std::string while `result` still keeps the object, and through it
  // the type, alive.
  return {"", Py_TYPE(result.get())->tp_name};
}

// Pins the list entry by entry, so a change to kUnpickleAllowList fails here until this test is
// changed with it.
TEST(RestrictedUnpicklerTest, AllowsOnlyTheWrapperClassAndTorchsRebuildFunction) {
  ASSERT_EQ(kUnpickleAllowList.size(), 2u);
  EXPECT_EQ(kUnpickleAllowList[0].module, "nimbo_client");
  EXPECT_EQ(kUnpickleAllowList[0].name, "CudaIPCWrapper");
  EXPECT_EQ(kUnpickleAllowList[1].module, "torch.multiprocessing.reductions");
  EXPECT_EQ(kUnpickleAllowList[1].name, "rebuild_cuda_tensor");
}

TEST(RestrictedUnpicklerTest, RefusesEverythingThatCouldRunOrChangeCode) {
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::string witness = (std::filesystem::temp_directory_path() /
                               ("nimbra-unpickle-witness-" + std::to_string(getpid())))
                                  .string();
  // A file left behind by an earlier process with the same id would fail the final check.
  std::filesystem::remove(witness);
  struct Case {
    std::string name;
    std::string pickle;
    std::string error;
  };
  // In these pickles c names a global, ( sets a mark, S is a string, t makes a tuple, R calls, b
  // restores state and a dot stops. Loading ends at the first refusal: os.system fails at c,
  // before R, while the allowed class passes c and fails at R. Names match as whole pairs, so
  // nimbo_client does not cover nimbo_client.load_state. Some literals are split because a hex
  // escape takes in all hex digits after it: \x08 followed directly by the b of builtins would be
  // read as one number.
  const std::vector<Case> cases = {
      {"os.system", "cos\nsystem\n(S'touch " + witness + "'\ntR.", "pickle global os.system is not allowed"},
      {"builtins.eval", "\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93\x8c\x01" "1\x85R.",
       "pickle global builtins.eval is not allowed"},
      {"a torch function not listed", "ctorch\nempty\n.", "pickle global torch.empty is not allowed"},
      {"another module of the package", "cnimbo_client.load_state\nLoadStateRecord\n.",
       "pickle global nimbo_client.load_state.LoadStateRecord is not allowed"},
      {"calling an allowed global", "cnimbo_client\nCudaIPCWrapper\n(S'x'\ntR.", "pickle opcode REDUCE is not allowed"},
      {"INST", "(inimbo_client\nCudaIPCWrapper\n.", "pickle opcode INST is not allowed"},
      {"persistent id", "Pid\n.", "pickle opcode PERSID is not allowed"},
      {"extension code", "\x80\x02\x82\x01.", "pickle opcode EXT1 is not allowed"},
      {"attributes of the class", "cnimbo_client\nCudaIPCWrapper\n(dS'to_tensor'\nI1\nsb.",
       "pickle opcode BUILD on a type is not allowed"},
      {"attributes of the function", "ctorch.multiprocessing.reductions\nrebuild_cuda_tensor\n(dS'x'\nI1\nsb.",
       "pickle opcode BUILD on a function is not allowed"},
      {"instantiating a function", "\x80\x02" "ctorch.multiprocessing.reductions\nrebuild_cuda_tensor\n)\x81.",
       "pickle opcode NEWOBJ on a function is not allowed"},
      {"appending to the class", "cnimbo_client\nCudaIPCWrapper\nI1\na.",
       "pickle opcode APPEND on a type is not allowed"},
      {"not a pickle", "\xff", "pickle opcode 0xff is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded loaded = load(c.pickle);
    // A pickle that loaded would give an empty error and fail here as well, since no case expects
    // an empty text.
    EXPECT_EQ(loaded.error, c.error);
  }
  // The os.system case would create this file with touch if its command ever ran.
  EXPECT_FALSE(std::filesystem::exists(witness)) << "a refused pickle ran a command";
}

TEST(RestrictedUnpicklerTest, AcceptsPlainValuesAndWrappersButChecksWrapperState) {
  EmbeddedPython& python = EmbeddedPython::get();
  // pickle writes NEWOBJ only if the object's __class__ is the class being created, so Forged
  // reports CudaIPCWrapper as its own. Its pickles then look like a real wrapper's, with a state
  // of the test's choosing. The names set here stay defined for the later calls on `python`.
  ASSERT_EQ(python.run(R"py(
import copyreg, pickle, torch
from nimbo_client import CudaIPCWrapper
from torch.multiprocessing.reductions import rebuild_cuda_tensor
plain_value = ([1, -2, 3.5], {"k": (b"x", None, True)}, {3}, frozenset([4]), bytearray(b"ab"), "t")
plain = pickle.dumps(plain_value, protocol=5)
plain_v2 = pickle.dumps(plain_value, protocol=2)
t = torch.empty([8], dtype=torch.uint8, device="cuda:0")
wrapper = CudaIPCWrapper(t).to_bytes()

class Forged:
    __class__ = property(lambda self: CudaIPCWrapper)
    def __init__(self, state):
        self.state = state
    def __reduce__(self):
        return (copyreg.__newobj__, (CudaIPCWrapper,), self.state)

forged_class = pickle.dumps(Forged({"version": 1, "rebuild": rebuild_cuda_tensor,
                                    "args": (("class", "os.system"),)}))
forged_keys = pickle.dumps(Forged({"version": 1, "rebuild": rebuild_cuda_tensor, "args": (),
                                   "extra": 1}))
forged_value = pickle.dumps(Forged({"version": 1, "rebuild": rebuild_cuda_tensor,
                                    "args": (("value", [1]),)}))
)py"),
            "");
  // At protocol 5 bytes, bytearray, set and frozenset have opcodes of their own, so the plain
  // value needs no global and no call.
  EXPECT_EQ(load(python.bytes("plain")).error, "");
  EXPECT_EQ(load(python.bytes("wrapper")).type_name, std::string("CudaIPCWrapper"));

  // Protocol 2 pickles bytes through a call of _codecs.encode: refused.
  EXPECT_EQ(load(python.bytes("plain_v2")).error, "pickle global _codecs.encode is not allowed");
  // The forged pickles use allowed globals and opcodes, so they get as far as BUILD, and the error
  // comes from the wrapper's own __setstate__. Here os.system is a plain string in the state,
  // which find_class never sees.
  EXPECT_EQ(load(python.bytes("forged_class")).error, "CudaIPCWrapper: class 'os.system' is not allowed");
  EXPECT_EQ(load(python.bytes("forged_keys")).error, "CudaIPCWrapper: malformed state");
  EXPECT_EQ(load(python.bytes("forged_value")).error, "CudaIPCWrapper: unexpected value of type list in the handle");

  // The loaded wrapper opens the tensor.
  python::PyRef loads;
  {
    // Making the callable needs the interpreter lock, which is held for this block alone; `loads`
    // is declared outside so that it can be bound below.
    python::Gil gil;
    loads = make_restricted_loads();
    ASSERT_TRUE(loads);
  }
  python.bind("restricted_loads", loads.get());
  // Compares the loaded value itself, where load() above reports just an error or a type name.
  ASSERT_EQ(python.run("assert restricted_loads(plain) == plain_value\n"
                       "opened = restricted_loads(wrapper).to_tensor()\n"
                       "opened_nbytes = opened.untyped_storage().nbytes()\n"
                       "del opened\n"),
            "");
  // The tensor has 8 elements of uint8, so its storage is 8 bytes.
  EXPECT_EQ(python.integer("opened_nbytes"), 8);
}

}  // namespace
}  // namespace nimbra::server::registry
