// The embedded interpreter: Debian's python, no signal handlers of its own,
// the client package on its path; exception texts.
#include "server/src/registry/python.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/src/registry/python_for_test.h"

namespace nimbra::server::registry::python {
namespace {

TEST(EmbeddedPythonTest, IsDebiansPythonWithoutSignalHandlersAndFindsTheClientPackage) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  testing::EmbeddedPython& python = testing::EmbeddedPython::get();
  // Importing the signal module (as torch and the standard library do) must
  // leave SIGINT to the process.
  ASSERT_EQ(python.run("import sys, signal, subprocess, torch, nimbo_client\n"
                       "assert sys.executable == '" NIMBRA_TEST_PYTHON "', sys.executable\n"
                       "assert sys.version_info[:2] == (3, 11), sys.version_info\n"
                       "assert 'grpc' not in sys.modules, 'grpc loaded'\n"),
            "");
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(EmbeddedPythonTest, UsableFromAnyThreadAndRendersExceptionsByTheirText) {
  std::string error;
  std::thread([&error] {
    Gil gil;
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef result(PyRun_String("raise ValueError('bad handle')", Py_file_input, globals.get(), globals.get()));
    if (!result) error = format_py_err();
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "the exception is cleared";
  }).join();
  EXPECT_EQ(error, "bad handle");
}

}  // namespace
}  // namespace nimbra::server::registry::python
