// CudaTensorRegistry: the CUDA tensors opened from clients' IPC handles, by
// context key, kept alive for as long as the client's registration lasts.
//
// A context key names one registration batch ("{instance}:tp{}:pp{}:dev{}",
// made by the caller, see context_key.h); an instance's contexts are the keys
// whose instance part equals its id exactly. Each context holds its device and
// its layers by name; a layer holds the Python tensor object returned by the
// handle's to_tensor() (holding it keeps the client's GPU memory mapped) and
// the metadata reported for it.
//
// Handle bytes are unpickled through the restricted unpickler
// (restricted_unpickler.h), never with pickle.loads.
//
// A registration is all or nothing: on any error the tensors opened so far
// for the batch are released and nothing is inserted. Releasing tensors (a
// non-zero count) is followed by gc.collect() and torch.cuda.empty_cache().
//
// Thread safety: none. create() runs on the start-up thread; afterwards the
// object is moved into the "cuda-registry" thread (registry_handle.h), the
// only one to touch it and its Python objects. The interpreter lock is taken
// per layer while registering and once per release. Move-only; destroying it
// releases every remaining reference without collecting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/error/result.h"
#include "server/src/registry/python.h"
#include "server/src/registry/registry_command.h"

namespace nimbra::server::registry {

class CudaTensorRegistry {
 public:
  // Takes the interpreter lock: imports torch and calls torch.cuda.init(),
  // then prepares the restricted unpickler. The error is the text of the
  // Python exception.
  [[nodiscard]] static common::TextResult<CudaTensorRegistry> create();

  CudaTensorRegistry(CudaTensorRegistry&&) noexcept = default;
  CudaTensorRegistry& operator=(CudaTensorRegistry&&) noexcept = default;
  ~CudaTensorRegistry() = default;
  CudaTensorRegistry(const CudaTensorRegistry&) = delete;
  CudaTensorRegistry& operator=(const CudaTensorRegistry&) = delete;

  // Opens every layer of `layers` on `device` and registers them under
  // `key`; answers one TensorMetadata per layer in request order, or the
  // error text (the Python exception's str() or a registry-made message).
  [[nodiscard]] RegisterReply register_layers(const std::string& key, std::int32_t device,
                                              const std::vector<LayerHandle>& layers);

  // Release every context of an instance / one context / all contexts;
  // each answers the number of layer tensors released.
  std::size_t drop_instance(std::string_view instance_id);
  std::size_t drop_context(const std::string& key);
  std::size_t clear();
  std::size_t release_contexts(const std::vector<std::string>& keys);

  // Inspection.
  bool contains(std::string_view key) const;
  std::size_t context_count() const { return contexts_.size(); }

 private:
  struct LayerTensor {
    python::PyRef tensor;
    TensorMetadata metadata;
  };
  struct ContextState {
    std::int32_t device = 0;
    std::unordered_map<std::string, LayerTensor> layers;
  };

  explicit CudaTensorRegistry(python::PyRef loads) : loads_(std::move(loads)) {}

  // Opens one layer (lock taken inside); error: the exception's text.
  [[nodiscard]] common::TextResult<LayerTensor> open_layer(std::int32_t device,
                                                           const std::string& handle) const;

  python::PyRef loads_;  // the restricted loads(data) callable
  std::unordered_map<std::string, ContextState> contexts_;
};

}  // namespace nimbra::server::registry
