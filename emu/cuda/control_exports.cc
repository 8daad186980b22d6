// The emulator's own exported functions: test controls (fault injection, call
// counts, trace, versions, the reason of the last failure) and the shared
// memory mapping the emulated torch uses for tensors. Declared for C++ users
// in emu/src/control/emu_control.h; documented in emu/README.md.
#include <cstdint>
#include <string>

#include "emu/cuda/config.h"
#include "emu/cuda/exports.h"

using namespace nimbra::cuda;  // the C ABI types
using nimbra::emu::platform;

namespace {
thread_local std::string tls_trace;
}  // namespace

NIMBRA_EMU_EXPORT int nimbra_emu_fault_arm(const char* entry, int result,
                                           unsigned long long nth, int repeat) {
  if (entry == nullptr) return -1;
  return nimbra::emu::arm_fault(entry, result, nth, repeat != 0) ? 0 : -1;
}

NIMBRA_EMU_EXPORT int nimbra_emu_fault_arm_plan(const char* plan) {
  if (plan == nullptr) return -1;
  return nimbra::emu::arm_fault_plan(plan) ? 0 : -1;
}

NIMBRA_EMU_EXPORT void nimbra_emu_fault_clear() { nimbra::emu::clear_faults(); }

NIMBRA_EMU_EXPORT unsigned long long nimbra_emu_call_count(const char* entry) {
  return entry == nullptr ? 0 : nimbra::emu::call_count(entry);
}

NIMBRA_EMU_EXPORT void nimbra_emu_trace_enable(int on) { nimbra::emu::set_trace(on != 0); }

// The lines traced since the last take, each ended by a line feed; valid
// until the calling thread's next call.
NIMBRA_EMU_EXPORT const char* nimbra_emu_trace_take() {
  tls_trace = nimbra::emu::take_trace();
  return tls_trace.c_str();
}

// Why the calling thread's last failed call failed ("" when unknown).
NIMBRA_EMU_EXPORT const char* nimbra_emu_last_detail() {
  return nimbra::emu::detail().c_str();
}

// Versions reported from now on; a value <= 0 keeps the current one.
NIMBRA_EMU_EXPORT void nimbra_emu_set_versions(int driver, int runtime) {
  if (driver > 0) nimbra::emu::config().driver_version.store(driver);
  if (runtime > 0) nimbra::emu::config().runtime_version.store(runtime);
}

NIMBRA_EMU_EXPORT CUresult nimbra_emu_map_shared(int device, int fd, unsigned long long bytes,
                                                 CUdeviceptr* address, void** host) {
  NIMBRA_EMU_ENTRY(nimbra_emu_map_shared, CUresult);
  return platform().map_shared(device, fd, bytes, address, host);
}

NIMBRA_EMU_EXPORT CUresult nimbra_emu_unmap_shared(CUdeviceptr address) {
  NIMBRA_EMU_ENTRY(nimbra_emu_unmap_shared, CUresult);
  return platform().unmap_shared(address);
}

NIMBRA_EMU_EXPORT CUresult nimbra_emu_device_synchronize(int device) {
  NIMBRA_EMU_ENTRY(nimbra_emu_device_synchronize, CUresult);
  return platform().synchronize_device(device);
}
