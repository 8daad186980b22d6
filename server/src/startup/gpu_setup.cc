/*
 * Prepares the GPUs at startup through Python's torch. determine_gpu_list() settles which devices
 * to use, init_cuda_contexts() then brings up CUDA on each of them, and start_cuda_registry()
 * creates the tensor registry and hands it to its handle. Python failures are turned into text
 * while the interpreter lock is held and come out as a StartupError that names the failed step.
 */
#include "server/src/startup/gpu_setup.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/src/logging/logging.h"
#include "server/src/registry/python.h"

namespace nimbra::server::startup {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server";

using registry::python::Gil;
using registry::python::PyRef;

StartupError io_other(std::string_view what, std::string detail) {
  return StartupError{StartupError::Kind::kIoOther, fmt::format("{}: {}", what, detail)};
}

// "[0, 1]"
std::string list_text(std::span<const std::int32_t> list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

// torch.cuda (lock held); null with the exception pending.
PyRef torch_cuda() {
  PyRef torch(PyImport_ImportModule("torch"));
  if (!torch) return {};
  return PyRef(PyObject_GetAttrString(torch.get(), "cuda"));
}

// The detection: an error text of the Python failure, or the list.
common::TextResult<std::vector<std::int32_t>> detect_devices() {
  // Declared first so that it is destroyed last: the Python references below are released while
  // the lock is still held.
  Gil gil;
  // Reads the pending Python exception, so it must be called right after the failing call, before
  // another Python call disturbs it.
  auto failed = [] { return std::unexpected(registry::python::format_py_err()); };
  PyRef cuda = torch_cuda();
  if (!cuda) return failed();
  PyRef count_obj(PyObject_CallMethod(cuda.get(), "device_count", nullptr));
  if (!count_obj) return failed();
  // Accepts an int or an object that converts to one exactly; a float is refused with a TypeError.
  PyRef count_index(PyNumber_Index(count_obj.get()));
  if (!count_index) return failed();
  const long long count = PyLong_AsLongLong(count_index.get());
  // -1 is both a possible value and the error mark, so the pending exception decides.
  if (count == -1 && PyErr_Occurred() != nullptr) return failed();
  if (count > std::numeric_limits<std::int32_t>::max() || count < std::numeric_limits<std::int32_t>::min()) {
    // Raised as a Python exception so that this case leaves through the same path as the others.
    PyErr_Format(PyExc_OverflowError, "device count %lld does not fit in 32 bits", count);
    return failed();
  }
  std::vector<std::int32_t> found;
  // A count of zero or less skips the loop and gives an empty list, which determine_gpu_list()
  // reports as no devices.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
    PyRef properties(PyObject_CallMethod(cuda.get(), "get_device_properties", "i", i));
    if (properties) {
      found.push_back(i);
    } else {
      // The exception must be cleared before the next Python call, which should not start with one
      // pending.
      PyErr_Clear();  // an unreadable device is left out silently
    }
  }
  return found;
}

// Selects each device in turn, allocates a one-element tensor there and waits for the device, so
// that a CUDA failure shows at startup and not at first use. `gpus` must not be empty, because its
// first entry is read at the end; init_cuda_contexts() checks that.
common::TextStatus create_contexts(std::span<const std::int32_t> gpus) {
  Gil gil;
  auto failed = [] { return std::unexpected(registry::python::format_py_err()); };
  PyRef cuda = torch_cuda();
  if (!cuda) return failed();
  PyRef torch(PyImport_ImportModule("torch"));
  if (!torch) return failed();
  PyRef init(PyObject_CallMethod(cuda.get(), "init", nullptr));
  if (!init) return failed();
  for (const std::int32_t device : gpus) {
    const auto started = std::chrono::steady_clock::now();
    PyRef selected(PyObject_CallMethod(cuda.get(), "set_device", "i", device));
    if (!selected) return failed();
    PyRef empty(PyObject_GetAttrString(torch.get(), "empty"));
    if (!empty) return failed();
    // Builds the argument tuple ([1],), so the call amounts to torch.empty([1], device="cuda:0")
    // for device 0.
    PyRef args(Py_BuildValue("([i])", 1));
    if (!args) return failed();
    const std::string where = fmt::format("cuda:{}", device);
    PyRef kwargs(Py_BuildValue("{s:s}", "device", where.c_str()));
    if (!kwargs) return failed();
    PyRef tensor(PyObject_Call(empty.get(), args.get(), kwargs.get()));
    if (!tensor) return failed();
    // Waits for the device's queued work, so the logged time covers it.
    PyRef synced(PyObject_CallMethod(cuda.get(), "synchronize", nullptr));
    if (!synced) return failed();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    NIMBRA_INFO("Initialized CUDA context for device {} in {:.2f}s", device, took.count());
  }
  // The loop leaves the last device selected; for [2, 3] this makes 2 the current one again.
  PyRef first(PyObject_CallMethod(cuda.get(), "set_device", "i", gpus.front()));
  if (!first) return failed();
  return {};
}

}  // namespace

StartupResult<std::vector<std::int32_t>> determine_gpu_list(std::span<const std::int32_t> devices) {
  std::vector<std::int32_t> gpus;
  if (!devices.empty()) {
    // A given list is taken as it stands, without asking torch whether the devices exist; a wrong
    // index shows up later, when its context is created.
    gpus.assign(devices.begin(), devices.end());
    NIMBRA_INFO("Using specified CUDA device(s): {}", list_text(gpus));
  } else {
    auto detected = detect_devices();
    if (!detected) return std::unexpected(io_other("failed to detect CUDA devices", std::move(detected).error()));
    gpus = std::move(*detected);
    NIMBRA_INFO("Auto-detected {} CUDA device(s): {}", gpus.size(), list_text(gpus));
  }
  // Reached with an empty list on the detection path alone, when torch counts no devices or none
  // of them can be read.
  if (gpus.empty()) return std::unexpected(StartupError{StartupError::Kind::kMessage, "No CUDA devices available"});
  return gpus;
}

StartupResult<void> init_cuda_contexts(std::span<const std::int32_t> gpus) {
  if (gpus.empty()) {
    return std::unexpected(StartupError{StartupError::Kind::kMessage, "No CUDA devices available"});
  }
  auto created = create_contexts(gpus);
  if (!created) {
    return std::unexpected(io_other("failed to initialize python/tensor CUDA runtime", std::move(created).error()));
  }
  NIMBRA_INFO("CUDA runtime initialized for {} device(s): {}", gpus.size(), list_text(gpus));
  return {};
}

StartupResult<registry::RegistryHandle> start_cuda_registry() {
  auto created = registry::CudaTensorRegistry::create();
  if (!created) {
    return std::unexpected(io_other("failed to initialize torch CUDA context", std::move(created).error()));
  }
  // The registry is moved into the handle, which owns it from here on.
  return registry::RegistryHandle::spawn(std::move(*created));
}

}  // namespace nimbra::server::startup
