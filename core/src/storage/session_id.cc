/*
 * Draws 16 random bytes, stamps the version and variant bits into them and formats them as UUID
 * text.
 */
#include "core/src/storage/session_id.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/error/result.h"

namespace nimbra::core {

UuidBytes random_uuid_v4_bytes() {
  UuidBytes bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A call may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from got until all 16 are filled.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::internal_fault(
          fmt::format("secure random source unavailable: {}", common::os_error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the fixed bits change: 0xab becomes 0x4b. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Four hyphens and 32 digits make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::string new_uuid_v4() {
  const UuidBytes bytes = random_uuid_v4_bytes();
  return uuid_text(bytes);
}

}  // namespace nimbra::core
