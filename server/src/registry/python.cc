#include "server/src/registry/python.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/src/error/fatal.h"

#ifndef NIMBRA_PYTHON_EXECUTABLE
#define NIMBRA_PYTHON_EXECUTABLE "/usr/bin/python3"
#endif
#ifndef NIMBRA_SERVER_PYTHON_DIR
#define NIMBRA_SERVER_PYTHON_DIR ""
#endif

namespace nimbra::server::registry::python {
namespace {

std::string status_text(const PyStatus& status) {
  std::string text = status.err_msg != nullptr ? status.err_msg : "unknown error";
  if (status.func != nullptr) text = fmt::format("{}: {}", status.func, text);
  return text;
}

// Appends `dir` to sys.path (lock held), after what PYTHONPATH put there.
void append_search_path(const char* dir) {
  std::error_code ec;
  if (dir[0] == '\0' || !std::filesystem::is_directory(dir, ec)) return;
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_DecodeFSDefault(dir);
  if (path == nullptr || entry == nullptr || PyList_Append(path, entry) != 0) PyErr_Clear();
  Py_XDECREF(entry);
}

// Python's signal module, when first imported, takes SIGINT over (its
// handler only flags the signal for Python code to raise later) even in an
// interpreter told to install no handlers; torch and the standard library
// import it. Importing it once here, then restoring SIGINT as it was, keeps
// the process's own signal handling: later imports find the module loaded.
void import_signal_module_keeping_sigint() {
  struct sigaction sigint {};
  const bool saved = sigaction(SIGINT, nullptr, &sigint) == 0;
  PyObject* module = PyImport_ImportModule("signal");
  if (module == nullptr) PyErr_Clear();
  Py_XDECREF(module);
  if (saved) sigaction(SIGINT, &sigint, nullptr);
}

void start() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.executable, NIMBRA_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    common::fatal(fmt::format("failed to start the embedded Python interpreter: {}", status_text(status)));
  }
  import_signal_module_keeping_sigint();
  append_search_path(NIMBRA_SERVER_PYTHON_DIR);
  // Initialisation leaves the lock with this thread; every use takes it anew.
  PyEval_SaveThread();
}

}  // namespace

void ensure_started() {
  static std::once_flag once;
  std::call_once(once, start);
}

Gil::Gil() {
  ensure_started();
  state_ = static_cast<int>(PyGILState_Ensure());
}

Gil::~Gil() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

void PyRef::reset() noexcept {
  if (object_ == nullptr) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(object_);
  object_ = nullptr;
  PyGILState_Release(state);
}

std::string format_py_err() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (type == nullptr) return "unknown Python error";
  PyErr_NormalizeException(&type, &value, &trace);
  std::string text;
  PyObject* str = value != nullptr ? PyObject_Str(value) : nullptr;
  const char* utf8 = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
  if (utf8 != nullptr) {
    text = utf8;
  } else {
    PyErr_Clear();
    text = "<exception str() failed>";
  }
  Py_XDECREF(str);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

}  // namespace nimbra::server::registry::python
