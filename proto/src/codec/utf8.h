// Strict UTF-8 validation: rejects overlong forms, surrogates (U+D800 to
// U+DFFF), code points above U+10FFFF and truncated sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbra::proto {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);

inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace nimbra::proto
