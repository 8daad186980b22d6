// Strict UTF-8 validation: rejects overlong forms, surrogates (U+D800 to
// U+DFFF), code points above U+10FFFF and truncated sequences. And the lossy
// decoding of bytes that should be UTF-8 (what a child process printed).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::common {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);

inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace nimbra::common
