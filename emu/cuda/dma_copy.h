// dma_copy: how the emulated GPU's copy engines move bytes.
//
// A real copy engine moves data between device and host memory without
// passing it through the CPU's caches. Large copies here therefore use
// non-temporal stores, so a server that copies many megabytes per request
// does not find its own working set evicted by the emulator (a plain memcpy
// switches to such stores only for copies of hundreds of MiB). Small copies
// stay ordinary copies: a copy engine's set-up cost dominates them anyway.
//
// Contract: the same bytes as std::memmove(destination, source, bytes);
// overlapping ranges fall back to memmove. The stores are fenced before the
// call returns, so a completion announced afterwards orders after the data.
//
// Thread safety: none needed (pure function of its arguments).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbra::emu {

// Copies of at least this many bytes bypass the CPU caches.
inline constexpr std::uint64_t kDmaStreamingThreshold = 256 * 1024;

void dma_copy(std::byte* destination, const std::byte* source, std::uint64_t bytes);

// One piece of a transfer that moves at least kDmaStreamingThreshold bytes in
// all (a batch-copy kernel's descriptors): pieces of kDmaPieceStreamingMin
// bytes or more bypass the CPU caches too, as the kernel's writes over the bus
// would; smaller pieces are ordinary copies.
inline constexpr std::uint64_t kDmaPieceStreamingMin = 4096;
void dma_copy_piece(std::byte* destination, const std::byte* source, std::uint64_t bytes);

}  // namespace nimbra::emu
