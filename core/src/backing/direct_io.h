// The direct-I/O grid of the SSD cache files: file offsets, buffer addresses
// and lengths handed to the kernel are multiples of this many bytes.
#pragma once

#include <cstdint>

namespace nimbra::core::backing {

inline constexpr std::uint64_t kDirectIoAlignment = 512;

}  // namespace nimbra::core::backing
