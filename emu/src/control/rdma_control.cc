/*
 * Forwards test controls to functions exported by the verbs library, reached through pointers that
 * attach() looks up by name. One missing name makes attach() return nothing, so an existing object
 * has every pointer set and its members call them unchecked.
 */
#include "emu/src/control/rdma_control.h"

#include "emu/src/control/entry_binder.h"

namespace nimbra::emu {

std::optional<RdmaControl> RdmaControl::attach() {
  EntryBinder entries("libibverbs.so.1");
  Entries e{};
  entries.bind(e.fault_arm_plan, "nimbra_emu_rdma_fault_arm_plan");
  entries.bind(e.fault_clear, "nimbra_emu_rdma_fault_clear");
  entries.bind(e.call_count, "nimbra_emu_rdma_call_count");
  entries.bind(e.live, "nimbra_emu_rdma_live");
  entries.bind(e.stall, "nimbra_emu_rdma_stall");
  entries.bind(e.last_detail, "nimbra_emu_rdma_last_detail");
  entries.bind(e.dir, "nimbra_emu_rdma_dir");
  if (!entries.complete()) return std::nullopt;
  return RdmaControl(e);
}

bool RdmaControl::arm_faults(std::string_view plan) const {
  // The string copy supplies the terminating null that a view may lack; zero from the control
  // becomes true.
  return e_.fault_arm_plan(std::string(plan).c_str()) == 0;
}

void RdmaControl::clear_faults() const { e_.fault_clear(); }

std::uint64_t RdmaControl::call_count(std::string_view verb) const {
  return e_.call_count(std::string(verb).c_str());
}

std::uint64_t RdmaControl::live(std::string_view kind) const {
  return e_.live(std::string(kind).c_str());
}

void RdmaControl::stall(bool on) const { e_.stall(on ? 1 : 0); }

// Copies the C text, so the result does not depend on the library's buffer afterwards.
std::string RdmaControl::last_detail() const { return e_.last_detail(); }

std::string RdmaControl::rendezvous_dir() const { return e_.dir(); }

}  // namespace nimbra::emu
