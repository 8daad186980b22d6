// Test helpers: a python3 worker process that makes CUDA tensors on the
// emulated GPUs and prints their handles, and code run in this process's
// embedded interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/registry/python.h"

extern char** environ;

namespace nimbra::server::registry::testing {

// Prelude of every worker script: emit(t) prints the hex of a wrapped
// tensor's handle bytes and keeps the wrapper (so the memory stays shared).
inline constexpr const char* kWorkerPrelude = R"py(
import sys, torch
from nimbo_client import CudaIPCWrapper
_keep = []
def emit(t):
    w = CudaIPCWrapper(t)
    _keep.append(w)
    sys.stdout.write(w.to_bytes().hex() + "\n")
    sys.stdout.flush()
def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
)py";

// A python3 child running kWorkerPrelude + `script`, with pipes on its
// standard input and output. It sees the emulated platform (the library that
// an uninstrumented process can load) and the client package. Closing its
// input (destruction) lets a script blocked on sys.stdin end; the destructor
// waits for it.
class PythonWorker {
 public:
  explicit PythonWorker(const std::string& script, std::vector<std::string> extra_env = {}) {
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
    std::string python = NIMBRA_TEST_PYTHON;
    std::string dash_c = "-c";
    std::string code = std::string(kWorkerPrelude) + script;
    char* argv[] = {python.data(), dash_c.data(), code.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && std::strncmp(*e, "PYTHONPATH=", 11) != 0) {
        env.emplace_back(*e);
      }
    }
    env.emplace_back(std::string("LD_LIBRARY_PATH=") + NIMBRA_EMU_PLAIN_LIB_DIR);
    env.emplace_back(std::string("PYTHONPATH=") + NIMBRA_TEST_PYTHON_PATH);
    for (std::string& e : extra_env) env.push_back(std::move(e));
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
  ~PythonWorker() {
    close(to_child_);
    close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PythonWorker(const PythonWorker&) = delete;
  PythonWorker& operator=(const PythonWorker&) = delete;

  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The next line, a hex string, as bytes.
  std::string read_handle() {
    const std::string hex = read_line();
    EXPECT_FALSE(hex.empty()) << "the worker printed no handle";
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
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

// Code run in the embedded interpreter, in one namespace shared by all calls.
class EmbeddedPython {
 public:
  static EmbeddedPython& get() {
    static EmbeddedPython* const instance = new EmbeddedPython();
    return *instance;
  }

  // Runs `code`; returns the exception's text, or "" on success.
  std::string run(const std::string& code) {
    python::Gil gil;
    python::PyRef result(PyRun_String(code.c_str(), Py_file_input, globals_, globals_));
    if (!result) {
      std::string error = python::format_py_err();
      return error.empty() ? "Python error" : error;
    }
    return "";
  }

  // Binds `name` to `object` in the namespace.
  void bind(const char* name, PyObject* object) {
    python::Gil gil;
    PyDict_SetItemString(globals_, name, object);
  }

  std::int64_t integer(const char* name) {
    python::Gil gil;
    PyObject* value = PyDict_GetItemString(globals_, name);  // borrowed
    return value != nullptr ? PyLong_AsLongLong(value) : -1;
  }

  std::string bytes(const char* name) {
    python::Gil gil;
    PyObject* value = PyDict_GetItemString(globals_, name);  // borrowed
    if (value == nullptr || !PyBytes_Check(value)) return "";
    return std::string(PyBytes_AsString(value), static_cast<std::size_t>(PyBytes_Size(value)));
  }

 private:
  EmbeddedPython() {
    python::Gil gil;
    globals_ = PyDict_New();
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
  }
  PyObject* globals_ = nullptr;  // lives as long as the process
};

}  // namespace nimbra::server::registry::testing
