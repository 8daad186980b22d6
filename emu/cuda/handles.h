// Handles the emulated driver gives out: a tagged id, never a pointer, so a
// stale or foreign handle is looked up and refused instead of dereferenced.
#pragma once

#include <cstdint>

namespace nimbra::emu {

enum class HandleKind : std::uint64_t {
  kContext = 1,
  kStream = 2,
  kEvent = 3,
  kModule = 4,
  kFunction = 5,
};

template <class Handle>
Handle encode(std::uint64_t id, HandleKind kind) {
  return reinterpret_cast<Handle>((id << 4) | static_cast<std::uint64_t>(kind));
}

// The id of a handle of the given kind, or 0.
inline std::uint64_t decode(const void* handle, HandleKind kind) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & 0xF) != static_cast<std::uint64_t>(kind)) return 0;
  return value >> 4;
}

}  // namespace nimbra::emu
