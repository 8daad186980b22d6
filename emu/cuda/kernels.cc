#include "emu/cuda/kernels.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "emu/cuda/dma_copy.h"

namespace nimbra::emu {
namespace {

using nimbra::cuda::CUresult;

bool reachable(const DeviceBytes& bytes, int device) {
  return bytes.region->device == device || bytes.region->device == kAnyDevice;
}

// nimbo_batch_copy(const u64* desc, int n): every thread block walks the
// descriptors with the grid stride; its threads split each copy, 16-byte
// vectors when both ends are 16-byte aligned, bytes otherwise. The threads of
// a block run here in lock step, one loop iteration of every thread after the
// other, which is one of the schedules a GPU may choose; with the kernel's
// precondition (copies do not overlap) every schedule gives the same bytes.
CUresult run_batch_copy(const Launch& launch, const AddressSpace& space, std::string& why) {
  std::uint64_t desc_address = 0;
  std::int32_t n = 0;
  std::memcpy(&desc_address, launch.params.data(), sizeof desc_address);
  std::memcpy(&n, launch.params.data() + 8, sizeof n);
  if (n <= 0) return nimbra::cuda::CUDA_SUCCESS;

  const std::uint64_t desc_bytes = std::uint64_t{24} * static_cast<std::uint64_t>(n);
  auto desc = space.translate(desc_address, desc_bytes);
  if (!desc || !reachable(*desc, launch.device)) {
    why = fmt::format("nimbo_batch_copy: descriptors at 0x{:x} ({} bytes) are not device memory "
                      "of GPU {}", desc_address, desc_bytes, launch.device);
    return nimbra::cuda::CUDA_ERROR_ILLEGAL_ADDRESS;
  }
  const std::byte* words = desc->bytes;
  // A launch that moves many bytes writes them as a GPU would, past the CPU caches.
  std::uint64_t launch_bytes = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint64_t size = 0;
    std::memcpy(&size, words + std::uint64_t{24} * static_cast<std::uint64_t>(i) + 16, sizeof size);
    launch_bytes += size;
  }
  const bool streaming = launch_bytes >= kDmaStreamingThreshold;
  const auto grid = static_cast<std::int32_t>(launch.grid.x);
  const std::uint64_t threads = launch.block.x;
  // blockIdx.y/z and threadIdx.y/z do not enter the kernel: those blocks and
  // threads repeat the same copies.
  const std::uint64_t repeats = std::uint64_t{launch.grid.y} * launch.grid.z *
                                launch.block.y * launch.block.z;

  for (std::uint64_t repeat = 0; repeat < repeats; ++repeat) {
    for (std::int32_t block = 0; block < grid; ++block) {
      for (std::int32_t i = block; i < n; i += grid) {
        std::array<std::uint64_t, 3> d{};
        std::memcpy(d.data(), words + std::uint64_t{24} * static_cast<std::uint64_t>(i), 24);
        const std::uint64_t dst_address = d[0];
        const std::uint64_t src_address = d[1];
        const std::uint64_t size = d[2];
        auto dst = space.translate(dst_address, size);
        auto src = space.translate(src_address, size);
        if (!dst || !src || !reachable(*dst, launch.device) || !reachable(*src, launch.device)) {
          why = fmt::format("nimbo_batch_copy: descriptor {} copies {} bytes from 0x{:x} to 0x{:x}, "
                            "which is not memory GPU {} can reach",
                            i, size, src_address, dst_address, launch.device);
          return nimbra::cuda::CUDA_ERROR_ILLEGAL_ADDRESS;
        }
        std::byte* out = dst->bytes;
        const std::byte* in = src->bytes;
        if (((dst_address | src_address) & 15u) == 0) {
          // The vector part in one pass, as a copy engine would: with no
          // overlap, the threads' interleaving cannot change its bytes.
          const std::uint64_t q = size >> 4;
          if (streaming) {
            dma_copy_piece(out, in, q << 4);
          } else {
            dma_copy(out, in, q << 4);
          }
          for (std::uint64_t t = 0; t < threads; ++t) {
            for (std::uint64_t j = (q << 4) + t; j < size; j += threads) out[j] = in[j];
          }
        } else {
          for (std::uint64_t round = 0; round < size; round += threads) {
            for (std::uint64_t t = 0; t < threads && round + t < size; ++t) {
              out[round + t] = in[round + t];
            }
          }
        }
        if (i > n - grid) break;
      }
    }
  }
  return nimbra::cuda::CUDA_SUCCESS;
}

const KernelImpl kKernels[] = {
    {"nimbo_batch_copy", {8, 4}, &run_batch_copy},
};

}  // namespace

const KernelImpl* find_kernel(std::string_view name) {
  for (const KernelImpl& k : kKernels) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace nimbra::emu
