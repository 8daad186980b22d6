// The emulator's own exported functions: test controls. Declared for C++
// users in emu/src/control/rdma_control.h; documented in emu/README.md.
#include <string>

#include "emu/verbs/control.h"
#include "emu/verbs/objects.h"

using namespace nimbra::emu::rdma;

// Arms every item of a fault plan (control.h); 0, or -1 when an item is
// malformed (the items before it stay armed; the reason in the detail).
NIMBRA_EMU_RDMA_EXPORT int nimbra_emu_rdma_fault_arm_plan(const char* plan) {
  if (plan == nullptr) return -1;
  return arm_fault_plan(plan) ? 0 : -1;
}

NIMBRA_EMU_RDMA_EXPORT void nimbra_emu_rdma_fault_clear() { clear_faults(); }

// Calls of a verb (control.h lists them) since the process started.
NIMBRA_EMU_RDMA_EXPORT unsigned long long nimbra_emu_rdma_call_count(const char* verb) {
  return verb == nullptr ? 0 : call_count(verb);
}

// Live objects of a kind ("context", "pd", "mr", "cq", "qp"), or of every
// kind for NULL or "all"; ~0 for an unknown kind.
NIMBRA_EMU_RDMA_EXPORT unsigned long long nimbra_emu_rdma_live(const char* kind) {
  if (kind == nullptr || std::string_view(kind) == "all") {
    unsigned long long total = 0;
    for (int k = 0; k < static_cast<int>(Live::kCount); ++k) total += live(static_cast<Live>(k));
    return total;
  }
  auto k = live_kind(kind);
  return k ? live(*k) : ~0ull;
}

// 1: ibv_poll_cq finds nothing (completions are kept, in order); 0: it
// delivers them again.
NIMBRA_EMU_RDMA_EXPORT void nimbra_emu_rdma_stall(int on) { set_stall(on != 0); }

// Why the calling thread's last failed verb failed ("" when unknown).
NIMBRA_EMU_RDMA_EXPORT const char* nimbra_emu_rdma_last_detail() { return detail().c_str(); }

// The rendezvous directory this process uses.
NIMBRA_EMU_RDMA_EXPORT const char* nimbra_emu_rdma_dir() { return config().dir.c_str(); }
