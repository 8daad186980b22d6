// What the function tables (driver, runtime, NVRTC) share: the report of how
// their library and symbols loaded, and the binding of each entry point.
//
// Every entry point is resolved on its own. A missing library or a missing
// symbol never leaves a null pointer: the slot gets a stub that returns the
// table's "unavailable" result (or a fixed text for entry points that return
// texts), and the report says which library or symbol is missing, so callers
// can turn it into a clear error instead of crashing.
// Thread safety: immutable after loading.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/src/error/result.h"
#include "core/src/cuda/shared_library.h"

namespace nimbra::core::cuda {

class LoadReport {
 public:
  // Success when the library loaded, otherwise the loader's text.
  [[nodiscard]] common::TextStatus status() const;
  // Success when the library loaded and defines `symbol`; otherwise
  // "cannot load ..." or "<library> does not define <symbol>".
  [[nodiscard]] common::TextStatus symbol_status(std::string_view symbol) const;

  bool loaded() const { return library_.has_value(); }
  // The name the library was loaded under ("libcuda.so.1"), empty if none.
  std::string library_name() const { return library_ ? library_->name() : std::string(); }
  std::span<const std::string> missing_symbols() const { return missing_; }

 private:
  template <class Table>
  friend class EntryBinder;

  std::optional<SharedLibrary> library_;
  std::string load_error_;
  std::vector<std::string> missing_;
};

namespace detail {

// Stubs standing in for entry points that could not be resolved.
template <class Fn>
struct MissingEntry;

template <class R, class... A>
struct MissingEntry<R (*)(A...)> {
  template <auto kResult>
  static R call(A...) {
    if constexpr (std::is_same_v<R, const char*>) {
      return "<entry point unavailable>";
    } else {
      return static_cast<R>(kResult);
    }
  }
};

}  // namespace detail

// Loads a library and binds entry points of one table. kLibraryMissing and
// kSymbolMissing are the results the stubs return in each case.
template <class Table>
class EntryBinder {
 public:
  EntryBinder(LoadReport& report, std::string_view what,
              std::span<const std::string_view> candidates)
      : report_(report) {
    auto lib = SharedLibrary::open_first(what, candidates);
    if (lib) {
      report_.library_ = std::move(*lib);
    } else {
      report_.load_error_ = std::move(lib).error();
    }
  }

  template <auto kLibraryMissing, auto kSymbolMissing, class Fn>
  void bind(Fn& slot, const char* symbol) {
    if (!report_.library_) {
      slot = &detail::MissingEntry<Fn>::template call<kLibraryMissing>;
      return;
    }
    if (void* address = report_.library_->symbol(symbol)) {
      slot = reinterpret_cast<Fn>(address);
      return;
    }
    report_.missing_.emplace_back(symbol);
    slot = &detail::MissingEntry<Fn>::template call<kSymbolMissing>;
  }

 private:
  LoadReport& report_;
};

}  // namespace nimbra::core::cuda
