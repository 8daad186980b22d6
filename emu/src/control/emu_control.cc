/*
 * Binds the control functions exported by the driver library into a table of C function pointers
 * and forwards every member call through it. attach() is the only way to a first instance and
 * succeeds only if all names resolve, so the members call their pointers without checking them.
 */
#include "emu/src/control/emu_control.h"

#include <string>

#include "emu/src/control/entry_binder.h"

namespace nimbra::emu {

std::optional<EmuControl> EmuControl::attach() {
  EntryBinder entries("libcuda.so.1");
  Entries e{};
  entries.bind(e.fault_arm, "nimbra_emu_fault_arm");
  entries.bind(e.fault_arm_plan, "nimbra_emu_fault_arm_plan");
  entries.bind(e.fault_clear, "nimbra_emu_fault_clear");
  entries.bind(e.call_count, "nimbra_emu_call_count");
  entries.bind(e.trace_enable, "nimbra_emu_trace_enable");
  entries.bind(e.trace_take, "nimbra_emu_trace_take");
  entries.bind(e.last_detail, "nimbra_emu_last_detail");
  entries.bind(e.set_versions, "nimbra_emu_set_versions");
  if (!entries.complete()) return std::nullopt;
  return EmuControl(e);
}

bool EmuControl::arm_fault(std::string_view entry, int result, std::uint64_t nth,
                           bool repeat) const {
  // The view need not end in a null character, so it is copied into a string for the C call. Zero
  // from the control means success.
  return e_.fault_arm(std::string(entry).c_str(), result, nth, repeat ? 1 : 0) == 0;
}

bool EmuControl::arm_faults(std::string_view plan) const {
  return e_.fault_arm_plan(std::string(plan).c_str()) == 0;
}

void EmuControl::clear_faults() const { e_.fault_clear(); }

std::uint64_t EmuControl::call_count(std::string_view entry) const {
  return e_.call_count(std::string(entry).c_str());
}

void EmuControl::set_trace(bool on) const { e_.trace_enable(on ? 1 : 0); }

std::vector<std::string> EmuControl::take_trace() const {
  std::vector<std::string> lines;
  std::string_view text = e_.trace_take();
  // Splits at newlines: "a\nb\n" and "a\nb" both give two lines, and an empty line in between is
  // kept.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string EmuControl::last_detail() const { return e_.last_detail(); }

void EmuControl::set_versions(int driver, int runtime) const { e_.set_versions(driver, runtime); }

}  // namespace nimbra::emu
