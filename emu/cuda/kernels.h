// CPU implementations of the kernels the emulated driver can launch.
//
// A module loaded from PTX may contain any entries; a launch runs the CPU
// implementation registered under the entry's name, after checking that the
// entry's parameter sizes (from the PTX) are the ones the implementation
// reads. Implementations run on the stream's thread and reach memory only
// through the address space, so a host address where a device address
// belongs is an illegal address, as on a GPU.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/cuda/cuda_types.h"
#include "emu/cuda/address_space.h"

namespace nimbra::emu {

struct Dim3 {
  unsigned int x = 1;
  unsigned int y = 1;
  unsigned int z = 1;
};

struct Launch {
  Dim3 grid;
  Dim3 block;
  int device = 0;
  std::vector<std::byte> params;  // parameters packed back to back, in PTX sizes
};

struct KernelImpl {
  std::string_view name;
  std::vector<std::size_t> param_sizes;
  // CUDA_SUCCESS, or the failure (with its text in `why`).
  nimbra::cuda::CUresult (*run)(const Launch& launch, const AddressSpace& space, std::string& why);
};

// The implementation for an entry name, or null.
const KernelImpl* find_kernel(std::string_view name);

}  // namespace nimbra::emu
