/*
 * Builds the log form of a BlockKey and its std::hash value; quoted_escaped is the quoting helper
 * that escapes a whole string without clipping it.
 */
#include "common/src/block/block_key.h"

#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/src/text/client_text.h"

namespace nimbra::common {

std::string quoted_escaped(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control_byte(byte)) {
      out += control_escape(byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const BlockKey& key) {
  const std::string namespace_ = quoted_clip(key.namespace_);
  // A hash of exactly 32 bytes is still printed whole; one of 33 shows 32 numbers, then "(33
  // bytes)".
  if (key.hash.size() <= kHashBytesShown) {
    return fmt::format("BlockKey {{ namespace: {}, hash: [{}] }}", namespace_, fmt::join(key.hash, ", "));
  }
  const std::span<const std::uint8_t> head(key.hash.data(), kHashBytesShown);
  return fmt::format("BlockKey {{ namespace: {}, hash: [{}, …] ({} bytes) }}", namespace_, fmt::join(head, ", "),
                     key.hash.size());
}

}  // namespace nimbra::common

std::size_t std::hash<nimbra::common::BlockKey>::operator()(
    const nimbra::common::BlockKey& key) const noexcept {
  const std::size_t ns = std::hash<std::string_view>{}(key.namespace_);
  // Hashes the raw bytes through a string_view, without copying them; an empty hash is a valid
  // zero-length view.
  const std::size_t bytes = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.hash.data()), key.hash.size()));
  // Order-sensitive combination (boost::hash_combine's constant).
  return ns ^ (bytes + 0x9e3779b97f4a7c15ULL + (ns << 6) + (ns >> 2));
}
