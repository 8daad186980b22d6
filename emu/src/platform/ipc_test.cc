// A CUDA tensor made in one process (a python3 child on the emulated platform),
// reduced and pickled there, rebuilt in this process's embedded interpreter,
// read and written here through the server's own driver loader, and read back
// in the child: the emulated torch and the loader share one emulated driver,
// and the bytes cross processes as CUDA IPC memory does.
#include <Python.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emu/src/platform/gpu_for_test.h"

extern char** environ;

namespace nimbra::emu::testing {
namespace {

// Debian's interpreter, started once for the process and never finalised
// (as the server does), honouring PYTHONPATH so that the emulated torch
// comes first. The interpreter lock is held only inside run().
class EmbeddedPython {
 public:
  static EmbeddedPython& get() {
    static EmbeddedPython* const instance = new EmbeddedPython();
    return *instance;
  }

  // Runs `code` in the test's namespace; returns the Python error text, or "".
  std::string run(const std::string& code) {
    PyGILState_STATE gil = PyGILState_Ensure();
    std::string error;
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals_, globals_);
    if (result == nullptr) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
      error = text != nullptr ? PyUnicode_AsUTF8(text) : "unknown Python error";
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      if (error.empty()) error = "Python error";
    }
    Py_XDECREF(result);
    PyGILState_Release(gil);
    return error;
  }

  // An integer global of the namespace.
  std::uint64_t integer(const char* name) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* value = PyDict_GetItemString(globals_, name);  // borrowed
    const std::uint64_t out = value != nullptr ? PyLong_AsUnsignedLongLong(value) : 0;
    PyGILState_Release(gil);
    return out;
  }

 private:
  EmbeddedPython() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    PyConfig_SetBytesString(&config, &config.executable, NIMBRA_EMU_PYTHON);
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    globals_ = PyDict_New();
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    PyEval_SaveThread();  // release the lock taken by initialisation
  }
  PyObject* globals_ = nullptr;
};

// The environment of a python3 child: ours, with the library path of the
// uninstrumented emulated driver (this test may be built with a sanitizer
// that a plain python3 cannot load).
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
  }
  env.emplace_back(std::string("LD_LIBRARY_PATH=") + NIMBRA_EMU_PLAIN_LIB_DIR);
  return env;
}

// A python3 child with pipes on its standard input and output.
class PythonChild {
 public:
  explicit PythonChild(const std::string& script) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = NIMBRA_EMU_PYTHON;
    std::string dash_c = "-c";
    std::string code = script;
    char* argv[] = {python.data(), dash_c.data(), code.data(), nullptr};
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~PythonChild() {
    close(to_child_);
    close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PythonChild(const PythonChild&) = delete;
  PythonChild& operator=(const PythonChild&) = delete;

  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// The child: a 64 KiB uint8 tensor on GPU 0 filled with a pattern; it hands
// over a view of rows 16..47 (so the view starts 16 KiB into its storage),
// then checks what the other process wrote into it.
constexpr const char* kChildScript = R"py(
import pickle, sys, torch
from torch.multiprocessing.reductions import reduce_tensor
t = torch.empty([64, 1024], dtype=torch.uint8, device="cuda:0")
t.write_bytes(0, bytes(range(256)) * 256)
view = t[16:48]
sys.stdout.write(pickle.dumps(reduce_tensor(view)).hex() + "\n")
sys.stdout.flush()
sys.stdin.readline()
from_driver = t.read_bytes(16 * 1024 + 100, 8)
from_torch = t.read_bytes(16 * 1024 + 5000, 13)
ok = from_driver == bytes(range(200, 208)) and from_torch == b"from-embedded"
sys.stdout.write(("ok" if ok else "mismatch %r %r" % (from_driver, from_torch)) + "\n")
sys.stdout.flush()
)py";

TEST(EmuIpcTest, TensorMadeInOneProcessIsWrittenInAnotherAndReadBack) {
  PythonChild child(kChildScript);
  const std::string handle = child.read_line();
  ASSERT_FALSE(handle.empty()) << "the child made no handle";

  EmbeddedPython& python = EmbeddedPython::get();
  ASSERT_EQ(python.run("import pickle, torch\n"
                       "assert getattr(torch, 'NIMBRA_EMULATED', False)\n"
                       "torch.cuda.init()\n"
                       "torch.cuda.set_device(0)\n"
                       "fn, args = pickle.loads(bytes.fromhex('" + handle + "'))\n"
                       "t = fn(*args)\n"
                       "address = t.data_ptr()\n"
                       "nbytes = t.untyped_storage().nbytes()\n"
                       "device = t.device.index\n"
                       "numel = t.numel()\n"),
            "");
  const CUdeviceptr address = python.integer("address");
  EXPECT_EQ(python.integer("nbytes"), 64u * 1024u) << "the whole storage, not the view";
  EXPECT_EQ(python.integer("device"), 0u);
  EXPECT_EQ(python.integer("numel"), 32u * 1024u);

  // The address from the embedded torch is device memory of the driver the
  // server's loader reaches: read the child's pattern through it, write back.
  CurrentGpu gpu(0);
  std::vector<std::uint8_t> bytes(32 * 1024);
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(bytes.data(), address, bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i % 256)) << "byte " << i;
  }
  std::vector<std::uint8_t> mark(8);
  for (int i = 0; i < 8; ++i) mark[i] = static_cast<std::uint8_t>(200 + i);
  NIMBRA_ASSERT_CU(driver().cuMemcpyHtoD_v2(address + 100, mark.data(), mark.size()));
  ASSERT_EQ(python.run("t.write_bytes(5000, b'from-embedded')\n"), "");

  child.write_line("check");
  EXPECT_EQ(child.read_line(), "ok");

  // Dropping the last tensor over the memory unmaps it from this process.
  ASSERT_EQ(python.run("del t, fn, args\nimport gc\ngc.collect()\n"), "");
  EXPECT_EQ(driver().cuMemcpyDtoH_v2(bytes.data(), address, 8), CUDA_ERROR_INVALID_VALUE);
}

TEST(EmuIpcTest, HandleOfAGoneTensorIsRefused) {
  std::string handle;
  {
    PythonChild child(
        "import pickle, sys, torch\n"
        "from torch.multiprocessing.reductions import reduce_tensor\n"
        "t = torch.empty([16], dtype=torch.float32, device='cuda:0')\n"
        "data = pickle.dumps(reduce_tensor(t)).hex()\n"
        "del t\n"
        "sys.stdout.write(data + '\\n')\n");
    handle = child.read_line();
  }
  ASSERT_FALSE(handle.empty());
  const std::string error = EmbeddedPython::get().run(
      "import pickle\nfn, args = pickle.loads(bytes.fromhex('" + handle + "'))\nfn(*args)\n");
  EXPECT_THAT(error, ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace nimbra::emu::testing
