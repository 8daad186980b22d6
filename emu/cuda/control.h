// The emulator's controls for tests: why the last call failed, injected
// faults, per-entry call counts, and a trace of data-moving calls.
//
// Fault plan: a fault makes one entry point (entry_points.h) return a chosen
// result on its Nth call counted from when the fault was armed, or on the Nth
// and every later call. Text form (NIMBRA_EMU_FAULTS, nimbra_emu_fault_arm_plan):
//   ENTRY:RESULT:N[+][,ENTRY:RESULT:N[+]...]
// with RESULT a symbolic name (CUDA_ERROR_OUT_OF_MEMORY, cudaErrorNoDevice) or
// a decimal number, e.g. "cuMemAllocAsync:CUDA_ERROR_OUT_OF_MEMORY:2".
// An injected failure does nothing else: the call returns at once.
//
// Thread safety: everything here may be called from any thread. The detail
// text is per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nimbra::emu {

// ---- why the last call on this thread failed ----
void set_detail(std::string text);
const std::string& detail();

// Sets the detail and returns `code`, for `return fail(CUDA_ERROR_X, "...", args)`.
template <class Code, class... Args>
Code fail(Code code, fmt::format_string<Args...> format, Args&&... args) {
  set_detail(fmt::format(format, std::forward<Args>(args)...));
  return code;
}

// ---- call counting and fault injection ----
struct CallSite {
  std::string_view name;
  std::atomic<std::uint64_t> calls{0};
};

// The call site of an entry point (stable address; entry_points.h lists names).
CallSite& call_site(std::string_view name);

// Counts one call of `site`; returns the result to inject, if a fault fires.
std::optional<int> count_call(CallSite& site);

// Arms a fault; false (with the reason in the detail) for an unknown entry or N of 0.
bool arm_fault(std::string_view entry, int result, std::uint64_t nth, bool repeat);
// Arms every fault of a text plan; false on the first malformed item (the
// items before it stay armed).
bool arm_fault_plan(std::string_view plan);
void clear_faults();
std::uint64_t call_count(std::string_view entry);

// ---- trace of data-moving calls ----
void set_trace(bool on);
bool trace_on();
void trace_line(std::string line);
// All traced lines, each ended by a line feed.
std::string take_trace();

}  // namespace nimbra::emu

// Begins an exported entry point: counts the call and returns an injected
// fault. `name` must be listed in entry_points.h.
#define NIMBRA_EMU_ENTRY(name, result_type)                                              \
  static_assert(::nimbra::emu::is_entry_point(#name), #name " is not in entry_points.h"); \
  static ::nimbra::emu::CallSite& nimbra_emu_site_ = ::nimbra::emu::call_site(#name);      \
  if (auto nimbra_emu_fault_ = ::nimbra::emu::count_call(nimbra_emu_site_)) {              \
    ::nimbra::emu::set_detail(fmt::format("{}: injected fault", #name));                  \
    return static_cast<result_type>(*nimbra_emu_fault_);                                   \
  }
