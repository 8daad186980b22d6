// The process's embedded Python interpreter and the few tools every user of
// it needs.
//
// Interpreter: Debian's CPython, started once on first use (Gil's
// constructor) and never finalised. It installs no signal handlers of its own
// (not even when Python code imports the signal module, which would take
// SIGINT over),
// reports sys.executable as the interpreter the server was built against,
// honours PYTHONPATH, and finds the client package (nimbo_client) in the
// directory the build names when nothing earlier on the path provides it.
// A failure to start it ends the process (it only happens during start-up).
//
// Gil: holds the interpreter lock for its scope; nests on one thread.
//
// PyRef: owns one strong reference. Its destructor takes the interpreter lock
// itself (cheaply when the thread already holds it), so a reference is always
// released under the lock whatever scope drops it. Move-only.
//
// format_py_err(): the str() of the pending Python exception, which it
// clears. Call it with the lock held, right after a call reported failure.
//
// This header keeps <Python.h> out of its includers: PyObject is declared,
// not defined.
#pragma once

#include <string>
#include <utility>

struct _object;

namespace nimbra::server::registry::python {

using PyObjectPtr = ::_object*;

// Starts the interpreter unless it runs already; safe from any thread.
void ensure_started();

class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  int state_;  // PyGILState_STATE
};

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed).
  explicit PyRef(PyObjectPtr owned) noexcept : object_(owned) {}
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObjectPtr get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept;

 private:
  PyObjectPtr object_ = nullptr;
};

// The text of the pending exception (lock held); clears it.
std::string format_py_err();

}  // namespace nimbra::server::registry::python
