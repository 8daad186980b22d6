// The emulated platform's settings, read once from the environment when the
// library is first used (see emu/README.md for the variables):
//   NIMBRA_EMU_DEVICES         number of GPUs, 0..64 (default 2)
//   NIMBRA_EMU_DRIVER_VERSION  cuDriverGetVersion / cudaDriverGetVersion (13000)
//   NIMBRA_EMU_RUNTIME_VERSION cudaRuntimeGetVersion (12080)
//   NIMBRA_EMU_DEVICE_MEMORY   bytes per GPU, with an optional K/M/G/T suffix (80G)
//   NIMBRA_EMU_MEMORY_POOLS    1: stream-ordered allocation supported (default), 0: not
//   NIMBRA_EMU_POISON          1: fresh device memory is filled with 0xA5 (default), 0: zeros
//   NIMBRA_EMU_GPU_PCI         comma-separated PCI bus ids, one per GPU
//   NIMBRA_EMU_FAULTS          fault plan (control.h)
// A malformed value makes cuInit fail with CUDA_ERROR_INVALID_VALUE and the
// reason in nimbra_emu_last_detail(). The versions can also be changed at run
// time (nimbra_emu_set_versions). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::emu {

struct Config {
  int device_count = 2;
  std::uint64_t device_memory = std::uint64_t{80} << 30;
  bool memory_pools = true;
  bool poison = true;
  std::vector<std::string> pci_bus_ids;  // one per device
  std::string faults;                    // NIMBRA_EMU_FAULTS as given
  std::string error;                     // first malformed setting, empty when fine

  std::atomic<int> driver_version{13000};
  std::atomic<int> runtime_version{12080};
};

// Compute capability of every emulated GPU.
inline constexpr int kComputeMajor = 9;
inline constexpr int kComputeMinor = 0;
inline constexpr int kMultiprocessors = 132;
inline constexpr int kMaxDevices = 64;

Config& config();

}  // namespace nimbra::emu
