// EntryBinder: the C entry points of an emulated library, looked up by name
// for the test controls (EmuControl, RdmaControl).
//
// The library is opened by name (the process-wide handle: loaded now if
// nobody loaded it yet, never unloaded). complete() says whether it opened
// and every entry bound so far was found.
#pragma once

#include <dlfcn.h>

namespace nimbra::emu {

class EntryBinder {
 public:
  explicit EntryBinder(const char* library) : handle_(dlopen(library, RTLD_NOW | RTLD_LOCAL)) {}

  template <class F>
  void bind(F*& slot, const char* name) {
    void* p = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    complete_ = complete_ && p != nullptr;
    slot = reinterpret_cast<F*>(p);
  }
  bool complete() const { return handle_ != nullptr && complete_; }

 private:
  void* handle_;
  bool complete_ = true;
};

}  // namespace nimbra::emu
