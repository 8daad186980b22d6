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
// Copies the bytes before the first `alignment`-aligned destination byte with
// ordinary stores and advances the three arguments past them. Callers pass
// either an aligned destination or at least `alignment` bytes.
void copy_head(std::byte*& destination, const std::byte*& source, std::uint64_t& bytes,
               std::uintptr_t alignment) {
  const auto misalignment = reinterpret_cast<std::uintptr_t>(destination) & (alignment - 1);
  if (misalignment == 0) return;
  const std::uint64_t head = alignment - misalignment;
  std::memcpy(destination, source, head);
  destination += head;
  source += head;
  bytes -= head;
}

void stream_copy(std::byte* destination, const std::byte* source, std::uint64_t bytes) {
  copy_head(destination, source, bytes, 16);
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

// The AVX2 form: the source is read four pages at a time, interleaved, and
// written with 32-byte non-temporal stores, as glibc's memmove does for its
// largest copies (reading one page after another keeps fewer DRAM pages open
// than four streams would need; this reaches that memmove's speed).
__attribute__((target("avx2"))) void stream_copy_avx2(std::byte* destination, const std::byte* source,
                                                      std::uint64_t bytes) {
  copy_head(destination, source, bytes, 32);
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kStep = 128;
  for (; bytes >= 4 * kPage; bytes -= 4 * kPage, destination += 4 * kPage, source += 4 * kPage) {
    for (std::uint64_t offset = 0; offset < kPage; offset += kStep) {
      for (std::uint64_t page = 0; page < 4; ++page) {
        const std::byte* from = source + page * kPage + offset;
        _mm_prefetch(reinterpret_cast<const char*>(from + 2 * kStep), _MM_HINT_T0);
        const auto* in = reinterpret_cast<const __m256i*>(from);
        auto* out = reinterpret_cast<__m256i*>(destination + page * kPage + offset);
        const __m256i a = _mm256_loadu_si256(in);
        const __m256i b = _mm256_loadu_si256(in + 1);
        const __m256i c = _mm256_loadu_si256(in + 2);
        const __m256i d = _mm256_loadu_si256(in + 3);
        _mm256_stream_si256(out, a);
        _mm256_stream_si256(out + 1, b);
        _mm256_stream_si256(out + 2, c);
        _mm256_stream_si256(out + 3, d);
      }
    }
  }
  _mm_sfence();
  if (bytes != 0) stream_copy(destination, source, bytes);  // the last partial 16 KiB
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

namespace {
void copy_from(std::uint64_t streaming_from, std::byte* destination, const std::byte* source,
               std::uint64_t bytes) {
#if defined(__x86_64__)
  if (bytes >= streaming_from && !overlaps(destination, source, bytes)) {
    if (has_avx2()) {
      stream_copy_avx2(destination, source, bytes);
    } else {
      stream_copy(destination, source, bytes);
    }
    return;
  }
#endif
  std::memmove(destination, source, bytes);
}
}  // namespace

void dma_copy(std::byte* destination, const std::byte* source, std::uint64_t bytes) {
  copy_from(kDmaStreamingThreshold, destination, source, bytes);
}

void dma_copy_piece(std::byte* destination, const std::byte* source, std::uint64_t bytes) {
  copy_from(kDmaPieceStreamingMin, destination, source, bytes);
}

}  // namespace nimbra::emu
