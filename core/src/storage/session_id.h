// Random version-4 UUIDs, from the kernel's secure random source (getrandom).
// Lease ids and transfer-lock session ids both come from here, so neither can
// be guessed by another client. A source that cannot be read is a broken
// invariant (internal fault) for the calling task: no weak fallback.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace nimbra::core {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes with the version-4 and RFC 4122 variant bits set.
UuidBytes random_uuid_v4_bytes();

// The standard text form: 36 characters, lower-case hexadecimal digits in
// groups of 8-4-4-4-12 separated by hyphens.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// uuid_text(random_uuid_v4_bytes()).
std::string new_uuid_v4();

}  // namespace nimbra::core
