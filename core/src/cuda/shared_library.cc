/*
 * Opens the first candidate that dlopen accepts, gathering the reason for each failure so that the
 * final error explains them all.
 */
#include "core/src/cuda/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace nimbra::core::cuda {

common::TextResult<SharedLibrary> SharedLibrary::open_first(
    std::string_view what, std::span<const std::string_view> candidates) {
  std::string tried;
  for (std::string_view candidate : candidates) {
    // dlopen needs a terminated string, which a string_view does not promise.
    const std::string name(candidate);
    dlerror();  // clear any stale message
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return SharedLibrary(handle, name);
    }
    // Read once into a variable, because dlerror() clears the message it returns.
    const char* reason = dlerror();
    if (!tried.empty()) tried += ", ";
    tried += fmt::format("{} ({})", name, reason != nullptr ? reason : "unknown error");
  }
  if (tried.empty()) tried = "no candidate names";
  return std::unexpected(fmt::format("cannot load {}: tried {}", what, tried));
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace nimbra::core::cuda
