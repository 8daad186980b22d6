#include "emu/cuda/dma_copy.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nimbra::emu {
namespace {

bool overlaps(const std::byte* a, const std::byte* b, std::uint64_t bytes) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + bytes && y < x + bytes;
}

#if defined(__x86_64__)
// 64 bytes per step: unaligned loads, aligned non-temporal stores (SSE2 is
// part of the x86-64 baseline, so no CPU check is needed).
void stream_copy(std::byte* destination, const std::byte* source, std::uint64_t bytes) {
  const auto misalignment = reinterpret_cast<std::uintptr_t>(destination) & 15u;
  if (misalignment != 0) {
    const std::uint64_t head = 16 - misalignment;
    std::memcpy(destination, source, head);
    destination += head;
    source += head;
    bytes -= head;
  }
  auto* out = reinterpret_cast<__m128i*>(destination);
  const auto* in = reinterpret_cast<const __m128i*>(source);
  std::uint64_t steps = bytes / 64;
  for (; steps != 0; --steps, out += 4, in += 4) {
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  const std::uint64_t tail = bytes % 64;
  if (tail != 0) std::memcpy(out, in, tail);
  _mm_sfence();
}
#endif

}  // namespace

void dma_copy(std::byte* destination, const std::byte* source, std::uint64_t bytes) {
#if defined(__x86_64__)
  if (bytes >= kDmaStreamingThreshold && !overlaps(destination, source, bytes)) {
    stream_copy(destination, source, bytes);
    return;
  }
#endif
  std::memmove(destination, source, bytes);
}

}  // namespace nimbra::emu
