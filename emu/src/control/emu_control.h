// The emulated platform's test controls, for C++ tests.
//
// The controls are functions exported by the emulated libcuda.so.1 (see
// emu/README.md); EmuControl finds them in the driver library that the
// process loads by name, i.e. the same one the server's DriverApi uses.
// attach() fails on a real driver (no controls), so a test can tell.
//
// Thread safety: all members may be called from any thread; the detail text
// is the calling thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/cuda/cuda_types.h"

namespace nimbra::emu {

class EmuControl {
 public:
  // The controls of the emulated driver found as "libcuda.so.1", or nothing.
  static std::optional<EmuControl> attach();

  // Makes `entry` return `result` on its `nth` call from now on (and on every
  // later call with `repeat`). False for an unknown entry or nth 0.
  bool arm_fault(std::string_view entry, int result, std::uint64_t nth,
                 bool repeat = false) const;
  // The text form: "ENTRY:RESULT:N[+],...".
  bool arm_faults(std::string_view plan) const;
  void clear_faults() const;

  // Calls of an entry point since the process started.
  std::uint64_t call_count(std::string_view entry) const;

  // Trace of data-moving calls (copies, memsets, allocations, launches).
  void set_trace(bool on) const;
  std::vector<std::string> take_trace() const;

  // Why the calling thread's last failed CUDA call failed.
  std::string last_detail() const;

  // Versions reported from now on; 0 keeps the current one.
  void set_versions(int driver, int runtime) const;

 private:
  struct Entries {
    int (*fault_arm)(const char*, int, unsigned long long, int);
    int (*fault_arm_plan)(const char*);
    void (*fault_clear)();
    unsigned long long (*call_count)(const char*);
    void (*trace_enable)(int);
    const char* (*trace_take)();
    const char* (*last_detail)();
    void (*set_versions)(int, int);
  };
  explicit EmuControl(const Entries& entries) : e_(entries) {}
  Entries e_;
};

}  // namespace nimbra::emu
