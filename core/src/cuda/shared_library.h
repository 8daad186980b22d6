// A shared library opened by name at run time, and its symbols.
//
// open_first() tries each candidate name in order (dlopen with RTLD_NOW |
// RTLD_LOCAL, so the usual search path applies: LD_LIBRARY_PATH, ld.so.conf,
// or an absolute path) and keeps the first that loads.
//
// Lifetime: a library that loaded stays loaded for the rest of the process;
// nothing calls dlclose. The CUDA libraries start threads and register
// process-wide state, so unloading them is never safe, and the function
// tables built from them live as long as the process anyway.
// Thread safety: immutable; symbol() may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::core::cuda {

class SharedLibrary {
 public:
  // Fails with "cannot load <what>: tried <name> (<reason>), ..." naming every
  // candidate and why it did not load.
  [[nodiscard]] static common::TextResult<SharedLibrary> open_first(
      std::string_view what, std::span<const std::string_view> candidates);

  // The symbol's address, or nullptr when the library does not define it.
  void* symbol(const char* name) const;

  // The candidate name that loaded.
  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;  // never closed, see above
  std::string name_;
};

}  // namespace nimbra::core::cuda
