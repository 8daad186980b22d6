#include "server/src/registry/cuda_tensor_registry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "server/src/registry/context_key.h"
#include "server/src/registry/restricted_unpickler.h"

namespace nimbra::server::registry {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server::registry";

using python::Gil;
using python::PyRef;

// obj.name() (lock held); null with the exception pending.
PyRef call_method(PyObject* obj, const char* name) {
  return PyRef(PyObject_CallMethod(obj, name, nullptr));
}

// An integral Python value as u64 (lock held); false with the exception pending.
bool to_u64(PyObject* value, std::uint64_t* out) {
  PyRef index(PyNumber_Index(value));
  if (!index) return false;
  *out = PyLong_AsUnsignedLongLong(index.get());
  return !(*out == static_cast<std::uint64_t>(-1) && PyErr_Occurred() != nullptr);
}

// A tensor's device index; None stands for `device` (lock held).
bool to_device_index(PyObject* value, std::int32_t device, std::int32_t* out) {
  if (value == Py_None) {
    *out = device;
    return true;
  }
  PyRef index(PyNumber_Index(value));
  if (!index) return false;
  const long long wide = PyLong_AsLongLong(index.get());
  if (wide == -1 && PyErr_Occurred() != nullptr) return false;
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "device index %lld does not fit in 32 bits", wide);
    return false;
  }
  *out = static_cast<std::int32_t>(wide);
  return true;
}

// A broken invariant met with the interpreter lock held.
[[noreturn]] void broken(std::string_view what) {
  PyErr_Clear();
  common::internal_fault(what);
}

// The first layer name that occurs twice, if any.
const std::string* first_repeated_name(const std::vector<LayerHandle>& layers) {
  std::unordered_set<std::string_view> seen;
  for (const LayerHandle& layer : layers) {
    if (!seen.insert(layer.first).second) return &layer.first;
  }
  return nullptr;
}

// Where a tensor's data must lie: inside its storage, end included (an empty
// view may start at the end).
bool inside_storage(const TensorMetadata& m) {
  if (m.size_bytes > std::numeric_limits<std::uint64_t>::max() - m.storage_address) return false;
  return m.device_address >= m.storage_address && m.device_address <= m.storage_address + m.size_bytes;
}

}  // namespace

common::TextResult<CudaTensorRegistry> CudaTensorRegistry::create() {
  Gil gil;
  PyRef torch(PyImport_ImportModule("torch"));
  if (!torch) return std::unexpected(python::format_py_err());
  PyRef cuda(PyObject_GetAttrString(torch.get(), "cuda"));
  if (!cuda) return std::unexpected(python::format_py_err());
  PyRef init(call_method(cuda.get(), "init"));
  if (!init) return std::unexpected(python::format_py_err());
  PyRef loads = make_restricted_loads();
  if (!loads) return std::unexpected(python::format_py_err());
  // Registrations unpickle the client's wrapper class; say early when it is
  // missing rather than only in every registration's error.
  PyRef client(PyImport_ImportModule("nimbo_client"));
  if (!client) {
    NIMBRA_WARN("Python package nimbo_client cannot be imported ({}); context registrations will fail",
                python::format_py_err());
  }
  return CudaTensorRegistry(std::move(loads));
}

common::TextResult<CudaTensorRegistry::LayerTensor> CudaTensorRegistry::open_layer(
    std::int32_t device, const std::string& handle) const {
  Gil gil;
  auto failed = [] { return std::unexpected(python::format_py_err()); };
  PyRef torch(PyImport_ImportModule("torch"));
  if (!torch) return failed();
  PyRef pickle(PyImport_ImportModule("pickle"));
  if (!pickle) return failed();
  PyRef cuda(PyObject_GetAttrString(torch.get(), "cuda"));
  if (!cuda) return failed();
  PyRef selected(PyObject_CallMethod(cuda.get(), "set_device", "i", device));
  if (!selected) return failed();

  PyRef bytes(PyBytes_FromStringAndSize(handle.data(), static_cast<Py_ssize_t>(handle.size())));
  if (!bytes) return failed();
  PyRef wrapper(PyObject_CallOneArg(loads_.get(), bytes.get()));
  if (!wrapper) return failed();
  LayerTensor layer;
  layer.tensor = call_method(wrapper.get(), "to_tensor");
  if (!layer.tensor) return failed();
  TensorMetadata& m = layer.metadata;

  PyRef data_ptr(call_method(layer.tensor.get(), "data_ptr"));
  if (!data_ptr || !to_u64(data_ptr.get(), &m.device_address)) return failed();
  PyRef tensor_device(PyObject_GetAttrString(layer.tensor.get(), "device"));
  if (!tensor_device) return failed();
  PyRef index(PyObject_GetAttrString(tensor_device.get(), "index"));
  if (!index || !to_device_index(index.get(), device, &m.device_index)) return failed();
  PyRef storage(call_method(layer.tensor.get(), "untyped_storage"));
  if (!storage) return failed();
  PyRef nbytes(call_method(storage.get(), "nbytes"));
  if (!nbytes || !to_u64(nbytes.get(), &m.size_bytes)) return failed();
  PyRef storage_ptr(call_method(storage.get(), "data_ptr"));
  if (!storage_ptr || !to_u64(storage_ptr.get(), &m.storage_address)) return failed();
  return layer;
}

RegisterReply CudaTensorRegistry::register_layers(const std::string& key, std::int32_t device,
                                                  const std::vector<LayerHandle>& layers) {
  if (contexts_.contains(key)) {
    return std::unexpected(fmt::format("context {} is already registered", common::clipped(key)));
  }
  if (const std::string* repeated = first_repeated_name(layers)) {
    return std::unexpected(
        fmt::format("layer {} appears more than once in context {}", common::clipped(*repeated), common::clipped(key)));
  }
  // Tensors opened so far are released by this map's destruction on every
  // early return (each reference takes the interpreter lock to go).
  ContextState context{device, {}};
  std::vector<TensorMetadata> metadata;
  metadata.reserve(layers.size());
  for (const auto& [name, handle] : layers) {
    auto opened = open_layer(device, handle);
    if (!opened) return std::unexpected(std::move(opened).error());
    const TensorMetadata m = opened->metadata;
    if (m.device_index != device) {
      return std::unexpected(
          fmt::format("context {} is pinned to device {} but got {}", common::clipped(key), device, m.device_index));
    }
    if (!inside_storage(m)) {
      return std::unexpected(
          fmt::format("layer {} of context {} starts at {:#x}, outside its storage of {} bytes at {:#x}",
                      common::clipped(name), common::clipped(key), m.device_address, m.size_bytes, m.storage_address));
    }
    context.layers.emplace(name, std::move(*opened));
    metadata.push_back(m);
  }
  contexts_.emplace(key, std::move(context));
  NIMBRA_DEBUG("Registered {} CUDA tensor(s) for context {} on device {}", metadata.size(), common::clipped(key),
               device);
  return metadata;
}

std::size_t CudaTensorRegistry::drop_instance(std::string_view instance_id) {
  // Exact match on the key's instance part: instance "a" never takes the
  // contexts of instance "a:x", whose keys also begin with "a:".
  std::vector<std::string> keys;
  for (const auto& [key, context] : contexts_) {
    if (context_key_instance(key) == instance_id) keys.push_back(key);
  }
  return release_contexts(keys);
}

std::size_t CudaTensorRegistry::drop_context(const std::string& key) { return release_contexts({key}); }

std::size_t CudaTensorRegistry::clear() {
  std::vector<std::string> keys;
  keys.reserve(contexts_.size());
  for (const auto& [key, context] : contexts_) keys.push_back(key);
  return release_contexts(keys);
}

std::size_t CudaTensorRegistry::release_contexts(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  std::size_t released = 0;
  for (const std::string& key : keys) {
    if (auto it = contexts_.find(key); it != contexts_.end()) released += it->second.layers.size();
  }
  if (released == 0) {
    // Such contexts hold no Python objects: no lock, nothing to collect.
    for (const std::string& key : keys) contexts_.erase(key);
    return 0;
  }
  Gil gil;
  for (const std::string& key : keys) contexts_.erase(key);
  PyRef gc(PyImport_ImportModule("gc"));
  // Both modules are loaded since start-up: failing to reach them is a
  // broken invariant, not an answer.
  if (!gc) broken("gc module");
  PyRef collected(call_method(gc.get(), "collect"));
  if (!collected) PyErr_Clear();
  PyRef torch(PyImport_ImportModule("torch"));
  if (!torch) broken("torch module");
  PyRef cuda(PyObject_GetAttrString(torch.get(), "cuda"));
  if (!cuda) broken("torch.cuda");
  PyRef emptied(call_method(cuda.get(), "empty_cache"));
  if (!emptied) PyErr_Clear();
  NIMBRA_DEBUG("Released {} CUDA tensor(s) of {} context key(s)", released, keys.size());
  return released;
}

bool CudaTensorRegistry::contains(std::string_view key) const {
  return contexts_.contains(std::string(key));
}

}  // namespace nimbra::server::registry
